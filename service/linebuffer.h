#pragma once

#include <QByteArray>
#include <QList>

namespace VeltoService {

// Splits a byte stream into lines ending in LF. Bytes without a line end are kept until
// more data arrives; once they exceed the cap the buffer reports an overflow and the
// peer is to be dropped.
class LineBuffer
{
public:
    static constexpr int DefaultMaxLine = 64 * 1024;

    explicit LineBuffer(int maxLine = DefaultMaxLine);

    // Appends data and returns every line completed by it, without the line end (a CR
    // before the LF is removed as well).
    QList<QByteArray> append(const QByteArray &data);
    bool overflowed() const { return overflowed_; }

private:
    QByteArray pending_;
    int maxLine_;
    bool overflowed_ = false;
};

} // namespace VeltoService
