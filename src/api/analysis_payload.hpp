#pragma once
// The bodies posted to the upstream's analysis endpoints: a map of two texts
// in the one-shot JSON form, so the members come sorted by name. The page
// goes as text byte for byte; its own character set is not examined. The
// page is escaped as the body is sent, never whole: escaping can make it six
// times larger. The body keeps the page, and its reservation, until it goes.
#include "api/page_budget.hpp"
#include "api/upstream/request_body.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace quenvar::api {

// {"html":…,"keyword":…}; keyword is the decoded text, not its escaped form.
std::shared_ptr<const requestBody> searchAnalysisPayload(std::string html, std::string_view keyword,
                                                         pageReservation held = {});

// {"companyId":…,"html":…}; companyId as the router gave it.
std::shared_ptr<const requestBody> detailAnalysisPayload(std::string_view companyId, std::string html,
                                                         pageReservation held = {});

} // namespace quenvar::api
