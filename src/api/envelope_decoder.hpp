#pragma once
// Decodes the upstream's search and detail replies ("envelopes") into an
// upstreamResult. Only the first JSON value of the body counts; it must be
// an object whose "code", "msg" and "data" members (matched without regard
// to ASCII letter case) fill the record, or the literal null.
//
// The decoder works on the bytes received so far, so a reader can stop as
// soon as the value is whole and tell a body that may still complete from
// one that never will.
#include "api/upstream_result.hpp"

#include <cstddef>
#include <string_view>

namespace quenvar::api {

enum class envelopeStatus { complete, needMore, invalid };

struct envelopeOutcome {
  envelopeStatus status;
  upstreamResult result; // filled only when complete
};

// How deep arrays and objects may nest, the envelope itself counting as one
// level; deeper is invalid.
inline constexpr std::size_t envelopeNestingLimit = 10000;

// bytes: everything received so far; atEnd: no more bytes will come.
// complete as soon as the first value is whole, whatever follows it;
// needMore while bytes end inside (or before) that value and !atEnd;
// invalid otherwise.
envelopeOutcome decodeEnvelope(std::string_view bytes, bool atEnd);

} // namespace quenvar::api
