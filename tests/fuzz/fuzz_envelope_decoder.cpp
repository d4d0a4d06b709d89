// The envelope decoder on any body, checked three ways: it agrees with itself
// when the body arrives in pieces, every text it fills is valid UTF-8, and
// on bodies that are one well-formed JSON text it agrees with a reading by
// Boost.JSON's event parser.
#include "api/envelope_decoder.hpp"
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "envelope_reference.hpp"

#include <boost/json/src.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;
using namespace quenvar::api;

bool sameResult(const upstreamResult& a, const upstreamResult& b) {
  return a.Code == b.Code && a.Msg == b.Msg && a.Data == b.Data;
}

// A body cut short waits or, once nothing more comes, fails; what is
// decided on a prefix stays decided.
void checkPieces(std::string_view input, const envelopeOutcome& whole) {
  const std::size_t step = input.size() < 64 ? 1 : input.size() / 64;
  std::optional<upstreamResult> decidedAt;
  for (std::size_t n = 0; n <= input.size(); n += step) {
    const envelopeOutcome part = decodeEnvelope(input.substr(0, n), false);
    if (whole.status != envelopeStatus::invalid)
      check(part.status != envelopeStatus::invalid, "a prefix of a good body is never invalid", input);
    if (part.status == envelopeStatus::invalid)
      check(whole.status == envelopeStatus::invalid, "an invalid prefix stays invalid", input);
    if (decidedAt) check(part.status == envelopeStatus::complete && sameResult(part.result, *decidedAt),
                         "a complete prefix stays complete with the same record", input);
    if (part.status == envelopeStatus::complete && !decidedAt) decidedAt = part.result;
  }
}

void checkAgainstReference(std::string_view input, const envelopeOutcome& whole) {
  const auto reading = quenvar::fuzz::readReference(input, envelopeNestingLimit);
  if (!reading.parsed) return;
  if (!reading.expected) {
    check(whole.status == envelopeStatus::invalid, "a value of the wrong kind is invalid", input);
    return;
  }
  check(whole.status == envelopeStatus::complete, "a well-formed envelope is complete", input);
  check(sameResult(whole.result, *reading.expected), "the record matches Boost.JSON's reading", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const envelopeOutcome whole = decodeEnvelope(input, true);
  check(whole.status != envelopeStatus::needMore, "at the end a body is complete or invalid", input);
  const envelopeOutcome open = decodeEnvelope(input, false);
  if (open.status == envelopeStatus::complete)
    check(whole.status == envelopeStatus::complete && sameResult(open.result, whole.result),
          "the end changes nothing once the value is whole", input);
  if (whole.status == envelopeStatus::complete)
    check(quenvar::fuzz::isValidUtf8(whole.result.Msg) && quenvar::fuzz::isValidUtf8(whole.result.Data),
          "decoded texts are valid UTF-8", input);
  checkPieces(input, whole);
  checkAgainstReference(input, whole);
  return 0;
}
