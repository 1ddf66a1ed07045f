// Development mail: each message becomes one .eml file in a folder, written
// under a temporary name and renamed into place, so a reader never sees half
// a message.
#pragma once

#include <string>

#include "internal/platform/mail/transport.hpp"

namespace kestrova::mail {

class DirTransport : public Transport {
 public:
  // The folder is made when it does not exist yet.
  explicit DirTransport(std::string dir);

  SendResult Send(std::string_view from, std::string_view to, std::string_view message,
                  std::string_view fileName) override;

 private:
  std::string dir_;
};

}  // namespace kestrova::mail
