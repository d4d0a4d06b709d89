#pragma once
// The bodies posted to the upstream's analysis endpoints: a map of two texts
// in the one-shot JSON form, so the members come sorted by name. The page
// goes as text byte for byte; its own character set is not examined.
#include <string>
#include <string_view>

namespace quenvar::api {

// {"html":…,"keyword":…}; keyword is the decoded text, not its escaped form.
std::string searchAnalysisPayload(std::string_view html, std::string_view keyword);

// {"companyId":…,"html":…}; companyId as the router gave it.
std::string detailAnalysisPayload(std::string_view companyId, std::string_view html);

} // namespace quenvar::api
