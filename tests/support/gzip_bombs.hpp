#pragma once
// Gzip bombs for the fake upstream: a gigabyte of zeros under one gzip layer
// (about a megabyte) or two (a few kilobytes). Each is made once, at its
// first use, without ever holding the gigabyte, and every reply streams the
// same coded bytes out in chunks, as a server sends a stored file: a client
// that stops reading stops the stream.
#include "support/scripted_reply.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace quenvar::test {

inline constexpr std::size_t bombDecodedBytes = std::size_t{1} << 30;

// The bomb under `layers` gzip layers, 1 or 2.
std::shared_ptr<const std::string> gigabyteBomb(int layers);

// A chunked reply of bytes already coded with `layers` gzip layers.
scriptedReply streamedGzipReply(std::shared_ptr<const std::string> coded, int layers, std::string contentType);

// count zeros sent plain, made chunk by chunk as they go out.
scriptedReply streamedZeros(std::size_t count, std::string contentType);

} // namespace quenvar::test
