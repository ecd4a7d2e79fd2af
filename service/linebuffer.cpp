/*
 * Cuts incoming chunks into lines and carries the unfinished rest over to the next call. An
 * overflow is final: the kept bytes are discarded and later calls return nothing.
 */
#include "linebuffer.h"

namespace VeltoService {

LineBuffer::LineBuffer(int maxLine)
    : maxLine_(maxLine)
{
}

QList<QByteArray> LineBuffer::append(const QByteArray &data)
{
    QList<QByteArray> lines;
    if (overflowed_)
        return lines;
    pending_.append(data);
    int start = 0;
    for (;;) {
        const int lf = pending_.indexOf('\n', start);
        if (lf < 0)
            break;
        int end = lf;
        if (end > start && pending_.at(end - 1) == '\r')
            --end;
        if (end - start > maxLine_) {
            overflowed_ = true;
            pending_.clear();
            return lines;
        }
        lines.append(pending_.mid(start, end - start));
        start = lf + 1;
    }
    // With "ab\r\ncd" the loop returns "ab" and leaves start at 4, so "cd" stays pending.
    pending_.remove(0, start);
    if (pending_.size() > maxLine_) {
        overflowed_ = true;
        pending_.clear();
    }
    return lines;
}

} // namespace VeltoService
