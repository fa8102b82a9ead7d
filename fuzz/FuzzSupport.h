#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quendel::fuzz {

// The fuzzer's bytes without a copy; they live for the one call.
inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A broken property: says which, and how the two sides differ, then aborts so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, const QByteArray &first = QByteArray(),
                              const QByteArray &second = QByteArray())
{
    std::fprintf(stderr, "round trip broken: %s\n", what);
    if (!first.isEmpty() || !second.isEmpty())
        std::fprintf(stderr, "first:  %s\nsecond: %s\n", first.toPercentEncoding(" :;,=/").constData(),
                     second.toPercentEncoding(" :;,=/").constData());
    std::abort();
}

inline void check(bool holds, const char *what, const QByteArray &first = QByteArray(),
                  const QByteArray &second = QByteArray())
{
    if (!holds)
        fail(what, first, second);
}

} // namespace quendel::fuzz
