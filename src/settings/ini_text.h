#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tarnwick {

// The text of an ini file as the engineer wrote it, kept line by line so that
// one setting can be changed without touching any other byte. Reading and
// changing go by the same few rules, so the two never disagree:
//
// - a line whose first non-blank character is ';' or '#' is a comment;
// - a line whose first non-blank character is '[' starts a section: "[name]",
//   blanks allowed around it and around the name;
// - any other line that is not blank is "name=value": the value is the rest of
//   the line after the first '=', blanks (spaces and tabs) trimmed and one pair
//   of surrounding double quotes removed. Nothing else in a value is special:
//   no lists, no escapes, no comments at its end. A libpq connection string or
//   a station name is taken exactly as written.
// - names of sections and keys compare without regard to ASCII case; the
//   first of several lines with the same key in a section is the one used.
//
// The text is UTF-8; a byte order mark, CRLF line ends and a missing final
// line end are kept as they are.
class IniText {
public:
    enum class Fault {
        NoEquals, // neither a setting, a section, a comment nor blank
        BadSection, // starts with '[' but is no "[name]"; the keys below it, up
                    // to the next section, belong to no section and are not used
    };
    struct Problem {
        int line; // from 1
        Fault fault;
        bool operator==(const Problem&) const = default;
    };

    IniText() = default;
    explicit IniText(const QByteArray& bytes);

    // The file's bytes, exactly as read but for the changes made since.
    QByteArray bytes() const;

    // The value of the first line of key in section; none when there is none.
    // Keys above the first section are in the section "".
    std::optional<QString> value(QByteArrayView section, QByteArrayView key) const;

    // Sets the first line of key in section to value, leaving the line's
    // name, its blanks and its line end as they were. A key not there yet goes
    // on a line of its own after the last key of its section; a section not
    // there yet is added at the end. False, and nothing changed, when value
    // cannot be written on one line (it holds a line break).
    bool setValue(QByteArrayView section, QByteArrayView key, const QString& value);

    // Deletes every line of key in section, so that no later line of the same
    // key takes its place when the file is read again.
    void remove(QByteArrayView section, QByteArrayView key);

    // The lines that could not be read, in file order.
    std::vector<Problem> problems() const;

private:
    enum class Kind {
        Blank,
        Comment,
        Section,
        Key,
        Fault
    };
    struct Line {
        QByteArray text; // without its line end
        QByteArray end; // "\n", "\r\n", or empty on a last line without one
        Kind kind = Kind::Blank;
        Fault fault = Fault::NoEquals;
        // Section: its name; Key: the section it is in. Empty with inSection
        // false for keys below a section header that could not be read.
        QByteArray section;
        bool inSection = true;
        QByteArray key;
        qsizetype valueStart = 0; // where the value begins in text
    };

    void parse(const QByteArray& bytes);
    void classify();
    QByteArray lineEnd() const;
    // Inserts text as a new line after index (-1: at the start).
    void insertLine(qsizetype after, const QByteArray& text);
    std::optional<qsizetype> firstKey(QByteArrayView section, QByteArrayView key) const;

    bool bom_ = false;
    std::vector<Line> lines_;
};

} // namespace tarnwick
