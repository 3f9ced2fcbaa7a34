/*
 * Reads and edits INI text while leaving the lines it does not touch byte for byte as they were.
 * parse cuts the bytes into lines, each with its own line end, and classify then works out what
 * each line is and which section it belongs to. The lines are the only store: lookups scan them,
 * edits change their text, and bytes joins them again. Whatever changes the lines must therefore
 * run classify before the next lookup, as setValue and remove do at their end.
 */
#include "settings/ini_text.h"

namespace tarnwick {

namespace {

// Taken off before the first line is cut, where it would otherwise become part of a key or hide a
// section header; bytes puts it back.
const QByteArray kByteOrderMark("\xEF\xBB\xBF");

// A stray carriage return at the end of a line of a file with LF line ends
// counts as a blank, as an editor shows it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the caller's bytes, so it must not outlive them. Text made only of
// blanks gives an empty view.
QByteArrayView trimmed(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// Letter case is ignored, so [Serial] and [serial] are one section to lookups and edits.
bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && qstrnicmp(a.data(), a.size(), b.data(), b.size()) == 0;
}

// The value as it must be written so that reading it gives it back: quoted
// when its own blanks at either end or its own surrounding quotes would
// otherwise be taken off.
std::optional<QByteArray> encoded(const QString& value)
{
    const QByteArray text = value.toUtf8();
    // A value has to fit on one line and there is no escape for a line break, so such a value is
    // refused.
    if (text.contains('\n') || text.contains('\r'))
        return std::nullopt;
    const bool blankEdge = !text.isEmpty() && (isBlank(text.front()) || isBlank(text.back()));
    // value takes off one pair of quotes, so a value that has its own pair gets a second: "a" is
    // written as ""a"" and read back as "a". A single quote character is no pair and is written
    // bare.
    const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    if (blankEdge || quoted)
        return '"' + text + '"';
    return text;
}

} // namespace

IniText::IniText(const QByteArray& bytes)
{
    parse(bytes);
    classify();
}

void IniText::parse(const QByteArray& bytes)
{
    QByteArrayView rest(bytes);
    bom_ = rest.startsWith(kByteOrderMark);
    if (bom_)
        rest = rest.sliced(kByteOrderMark.size());
    // "a=1\r\nb" gives "a=1" ending in "\r\n" and "b" with an empty end. Only the last line can
    // lack an end, and a final line end adds no empty line after it.
    while (!rest.isEmpty()) {
        Line line;
        const qsizetype newline = rest.indexOf('\n');
        if (newline < 0) {
            line.text = rest.toByteArray();
            rest = {};
        } else {
            QByteArrayView text = rest.first(newline);
            if (text.endsWith('\r')) {
                text.chop(1);
                line.end = "\r\n";
            } else {
                line.end = "\n";
            }
            line.text = text.toByteArray();
            rest = rest.sliced(newline + 1);
        }
        lines_.push_back(std::move(line));
    }
}

void IniText::classify()
{
    QByteArray section;
    // Keys above the first header belong to the section with the empty name.
    bool inSection = true;
    for (Line& line : lines_) {
        const QByteArrayView text = trimmed(line.text);
        // Edited lines pass through here again, so what an earlier run derived is cleared first.
        line.key.clear();
        line.section.clear();
        line.inSection = true;
        line.valueStart = 0;
        if (text.isEmpty()) {
            line.kind = Kind::Blank;
        } else if (text.front() == ';' || text.front() == '#') {
            line.kind = Kind::Comment;
        } else if (text.front() == '[') {
            // "[ a ]" names section "a"; "[]" and "[a" both come out empty and count as faults.
            const QByteArrayView name
                = text.endsWith(']') ? trimmed(text.sliced(1, text.size() - 2)) : QByteArrayView();
            if (name.isEmpty()) {
                line.kind = Kind::Fault;
                line.fault = Fault::BadSection;
                section.clear();
                // Keys under a broken header belong to no section until the next good one.
                // Otherwise they would be read as part of the section above.
                inSection = false;
            } else {
                line.kind = Kind::Section;
                line.section = name.toByteArray();
                section = line.section;
                inSection = true;
            }
        } else if (const qsizetype equals = line.text.indexOf('='); equals < 0) {
            line.kind = Kind::Fault;
            line.fault = Fault::NoEquals;
        } else {
            line.kind = Kind::Key;
            // The first equals sign divides the line, so "a = b=c" has the key "a" and the value
            // "b=c".
            line.key = trimmed(QByteArrayView(line.text).first(equals)).toByteArray();
            line.section = section;
            line.inSection = inSection;
            // Counted in the untrimmed line, so that setValue can keep everything before it: for
            // "key = 1" it is 6. For an empty value it is the length of the line.
            qsizetype start = equals + 1;
            while (start < line.text.size() && isBlank(line.text[start]))
                ++start;
            line.valueStart = start;
        }
    }
}

QByteArray IniText::bytes() const
{
    QByteArray out;
    if (bom_)
        out += kByteOrderMark;
    for (const Line& line : lines_)
        out += line.text + line.end;
    return out;
}

QByteArray IniText::lineEnd() const
{
    // New lines follow the first line end found, so a file with "\r\n" keeps that style.
    for (const Line& line : lines_)
        if (!line.end.isEmpty())
            return line.end;
    return QByteArrayLiteral("\n");
}

std::optional<qsizetype> IniText::firstKey(QByteArrayView section, QByteArrayView key) const
{
    // Of a key written twice the first one counts, for value and setValue alike.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind == Kind::Key && line.inSection && sameName(line.section, section) && sameName(line.key, key))
            return qsizetype(i);
    }
    return std::nullopt;
}

std::optional<QString> IniText::value(QByteArrayView section, QByteArrayView key) const
{
    const std::optional<qsizetype> index = firstKey(section, key);
    if (!index)
        return std::nullopt;
    const Line& line = lines_[std::size_t(*index)];
    // Undoes what encoded did: outer blanks go first, then one pair of quotes, so blanks inside
    // the quotes survive. A key with nothing after the equals sign gives an empty string, while an
    // absent key gives nullopt.
    QByteArrayView text = trimmed(QByteArrayView(line.text).sliced(line.valueStart));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.sliced(1, text.size() - 2);
    return QString::fromUtf8(text);
}

void IniText::insertLine(qsizetype after, const QByteArray& text)
{
    // `after` is the index of the line to follow, -1 for the very top. The new line is not
    // classified here; the caller does that once its insertions are done.
    const QByteArray end = lineEnd();
    const auto position = std::size_t(after + 1);
    Line line;
    line.text = text;
    line.end = end;
    // At the end of a file without a final line end the new line is the one
    // left without it.
    if (position == lines_.size() && !lines_.empty() && lines_.back().end.isEmpty()) {
        // Adding "b=2" to a file holding just "a=1" with no line end gives "a=1\nb=2".
        lines_.back().end = end;
        line.end.clear();
    }
    lines_.insert(lines_.begin() + qsizetype(position), std::move(line));
}

bool IniText::setValue(QByteArrayView section, QByteArrayView key, const QString& value)
{
    const std::optional<QByteArray> text = encoded(value);
    if (!text)
        return false;
    if (const std::optional<qsizetype> index = firstKey(section, key)) {
        Line& line = lines_[std::size_t(*index)];
        // Only the part from the value on is replaced, so the key's spelling and the blanks around
        // the equals sign stay.
        line.text = line.text.first(line.valueStart) + *text;
        classify();
        return true;
    }

    // A new key goes below the last key of its section, ahead of blank lines or comments that
    // trail it. The first matching header serves when the section has no keys.
    std::optional<qsizetype> after;
    std::optional<qsizetype> header;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind == Kind::Key && line.inSection && sameName(line.section, section))
            after = qsizetype(i);
        else if (line.kind == Kind::Section && !header && sameName(line.section, section))
            header = qsizetype(i);
    }
    if (!after && header)
        after = header;
    if (!after && section.isEmpty())
        after = -1; // above the first section
    // The section does not exist yet, so it goes at the end, set off by a blank line unless the
    // file is empty or already ends in one. Adding y=2 in section b to "[a]\nx=1\n" gives
    // "[a]\nx=1\n\n[b]\ny=2\n".
    if (!after) {
        if (!lines_.empty() && lines_.back().kind != Kind::Blank)
            insertLine(qsizetype(lines_.size()) - 1, QByteArray());
        insertLine(qsizetype(lines_.size()) - 1, '[' + section.toByteArray() + ']');
        after = qsizetype(lines_.size()) - 1;
    }
    insertLine(*after, key.toByteArray() + '=' + *text);
    classify();
    return true;
}

void IniText::remove(QByteArrayView section, QByteArrayView key)
{
    bool removedTheLastLine = false;
    // Goes backwards so that erasing does not shift the lines still to be looked at. Every match
    // is removed, as a second copy of the key would otherwise become its value.
    for (std::size_t i = lines_.size(); i-- > 0;) {
        const Line& line = lines_[i];
        if (line.kind == Kind::Key && line.inSection && sameName(line.section, section) && sameName(line.key, key)) {
            // Must be read before the erase, since `line` refers into the vector.
            removedTheLastLine = removedTheLastLine || (i + 1 == lines_.size() && line.end.isEmpty());
            lines_.erase(lines_.begin() + qsizetype(i));
        }
    }
    // The file went without a final line end and still does.
    if (removedTheLastLine && !lines_.empty())
        lines_.back().end.clear();
    classify();
}

std::vector<IniText::Problem> IniText::problems() const
{
    std::vector<Problem> found;
    // Numbers count from one, as editors show them, and follow the lines as they stand after any
    // edits.
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Kind::Fault)
            found.push_back({int(i + 1), lines_[i].fault});
    return found;
}

} // namespace tarnwick
