// The account holder's own data: deleting the account (POST
// /users/me/delete) and taking a copy of it (GET /users/me/export).
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/account_erasure_service.hpp"
#include "internal/service/account_export_service.hpp"
#include "internal/service/export_admission.hpp"

namespace kestrova::handlers {

class AccountHandler {
 public:
  AccountHandler(service::AccountErasureService& erasure, service::AccountExportService& exporter)
      : erasure_(erasure), exporter_(exporter) {}

  Task<void> DeleteAccount(http::ResponseWriter& w, http::Request& r);
  Task<void> ExportData(http::ResponseWriter& w, http::Request& r);

 private:
  service::AccountErasureService& erasure_;
  service::AccountExportService& exporter_;
  service::ExportAdmission admission_;
};

}  // namespace kestrova::handlers
