#include "api/analysis_payload.hpp"

#include "api/json_writer.hpp"

namespace quenvar::api {

std::string searchAnalysisPayload(std::string_view html, std::string_view keyword) {
  return jsonMapText({{"html", html}, {"keyword", keyword}});
}

std::string detailAnalysisPayload(std::string_view companyId, std::string_view html) {
  return jsonMapText({{"companyId", companyId}, {"html", html}});
}

} // namespace quenvar::api
