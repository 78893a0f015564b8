// Small builders of FastCGI byte streams for the tests, and a reader of an output queue.
#ifndef QUORV_TESTS_QUORVHOST_FASTCGI_TEST_RECORDS_H
#define QUORV_TESTS_QUORVHOST_FASTCGI_TEST_RECORDS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "quorvhost/fastcgi/records.h"

namespace quorvtest {

using quorvhost::fastcgi::RecordType;

// Bytes written out as numbers, for framing that is checked byte by byte.
inline std::string Raw(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// One record, padded to a multiple of 8.
inline std::string Rec(RecordType type, uint16_t id, std::string_view content = {})
{
    std::string s;
    quorvhost::fastcgi::AppendRecord(s, type, id, content);
    return s;
}

// BEGIN_REQUEST for `role`, with or without the keep-connection flag.
inline std::string Begin(uint16_t id, uint16_t role = 1, bool keep_conn = true)
{
    return Rec(RecordType::kBeginRequest, id,
               Raw({role >> 8, role & 0xff, keep_conn ? 1 : 0, 0, 0, 0, 0, 0}));
}

// A name-value stream.
inline std::string Pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> nvs)
{
    std::string s;
    for (const auto& [name, value] : nvs)
        quorvhost::fastcgi::AppendNameValue(s, name, value);
    return s;
}

// Everything pending in `q`, in order.
inline std::string Flatten(quorvhost::fastcgi::OutputQueue& q)
{
    std::string s;
    for (const iovec& v : q.Pending())
        s.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return s;
}

}  // namespace quorvtest

#endif
