// Boost.JSON and Boost.URL compiled into the libc++ build from their
// header-only sources.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
