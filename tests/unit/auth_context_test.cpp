// The guard's error envelope and the typed request-context values it stores.
#include <gtest/gtest.h>

#include "internal/api/middleware/auth.hpp"
#include "internal/platform/http/response.hpp"

namespace kestrova::middleware {
namespace {

TEST(JSONError, EnvelopeWithStatus) {
  http::ResponseBuffer w;
  JSONError(w, "invalid or expired token", 401);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.SentHeaders().Has("WWW-Authenticate"));
  EXPECT_EQ(w.Body(), "{\"error\":\"invalid or expired token\"}\n");
}

TEST(ContextValues, ReadBackOnlyUnderTheGuardsKeysAndTypes) {
  ContextPtr root = Context::Background();
  EXPECT_EQ(GetUserIDFromContext(*root), std::nullopt);
  EXPECT_EQ(GetUserEmailFromContext(*root), std::nullopt);

  // Plain keys of another type are not the guard's keys.
  ContextPtr plain = root->WithValue(ContextKey{"string", "user_id"}, std::int64_t{5})
                         ->WithValue(ContextKey{"string", "user_email"}, std::string("a@b"));
  EXPECT_EQ(GetUserIDFromContext(*plain), std::nullopt);
  EXPECT_EQ(GetUserEmailFromContext(*plain), std::nullopt);

  // A value of the wrong kind is not taken either.
  ContextPtr wrongKind =
      root->WithValue(UserIDKey, std::string("5"))->WithValue(UserEmailKey, std::int64_t{5});
  EXPECT_EQ(GetUserIDFromContext(*wrongKind), std::nullopt);
  EXPECT_EQ(GetUserEmailFromContext(*wrongKind), std::nullopt);

  ContextPtr stored =
      root->WithValue(UserIDKey, std::int64_t{42})->WithValue(UserEmailKey, std::string("a@b"));
  EXPECT_EQ(GetUserIDFromContext(*stored), 42);
  EXPECT_EQ(GetUserEmailFromContext(*stored), "a@b");
}

}  // namespace
}  // namespace kestrova::middleware
