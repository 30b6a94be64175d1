/*
 * Keeps the newest kMaxLines log lines in order, dropping the oldest first, and echoes each new
 * line at once; lines() and contains() read only what is kept.
 */
#include "portcheck/InfoDialog.h"

InfoDialog::InfoDialog(std::FILE* echo, QObject* parent) : QObject(parent), echo_(echo) {}

void InfoDialog::displayMsg(const QString& msg) {
    lines_.push_back(msg);
    while (lines_.size() > size_t(kMaxLines))
        lines_.pop_front();
    if (echo_) {
        const QByteArray text = msg.toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), echo_);
        std::fputc('\n', echo_);
        // Flushing each line lets the echo show it before the next one arrives.
        std::fflush(echo_);
    }
}

QStringList InfoDialog::lines() const {
    QStringList out;
    for (const auto& l : lines_)
        out << l;
    return out;
}

bool InfoDialog::contains(const QString& part) const {
    for (const auto& l : lines_)
        if (l.contains(part))
            return true;
    return false;
}
