#pragma once
// The program's log sink. The program has no window here: the lines are kept (the newest 10000)
// and each one also goes to standard error.
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <deque>

class InfoDialog : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 10000;

    explicit InfoDialog(std::FILE* echo = stderr, QObject* parent = nullptr);

    // The lines kept, oldest first.
    QStringList lines() const;
    bool contains(const QString& part) const;

public slots:
    void displayMsg(const QString& msg);

private:
    std::FILE* echo_;
    std::deque<QString> lines_;
};
