/*
 * Cuts the statements the program runs on the server out of the schema text built into it. The
 * cutting goes by lines and markers, not by an SQL parser, so the layout of that text is part of
 * the contract. createTableStatement feeds recordColumns, which feeds createIncomingTable; a piece
 * that cannot be found comes out empty at each stage.
 */
#include "central_link/server_schema.h"

#include <QFile>
#include <QList>

#include "central_link/row_encoding.h"
#include "record/record_layout.h"

namespace tarnwick::central {

namespace {

// Read once: the text is built into the program and never changes.
const QList<QByteArray>& schemaLines()
{
    static const QList<QByteArray> lines = [] {
        QFile file(QStringLiteral(":/tarnwick/sql/server_schema.sql"));
        // A failed open leaves an empty list, kept for the life of the process, and every function
        // below then returns empty.
        if (!file.open(QIODevice::ReadOnly))
            return QList<QByteArray>();
        return file.readAll().split('\n');
    }();
    return lines;
}

// A line without its comment; the file's CREATE TABLE statements hold no
// "--" inside a string.
QByteArray withoutComment(const QByteArray& line)
{
    const qsizetype at = line.indexOf("--");
    return at < 0 ? line : line.left(at);
}

} // namespace

QByteArray schemaMadeWithTable()
{
    // Markers are matched as whole trimmed lines, and several marked parts are joined in file
    // order. Kept lines may end in a comment, so each keeps its newline: without it the comment
    // would swallow the next statement.
    static const QByteArray statements = [] {
        QByteArray out;
        bool inside = false;
        for (const QByteArray& line : schemaLines()) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed == "-- begin: made with the table")
                inside = true;
            else if (trimmed == "-- end: made with the table")
                inside = false; // the policies come in a part of their own, after the roles
            else if (inside && !trimmed.isEmpty() && !trimmed.startsWith("--"))
                out += line + '\n';
        }
        return out;
    }();
    return statements;
}

QByteArray createTableStatement(QByteArrayView table)
{
    // The match starts at the line's first character and includes the opening parenthesis, so a
    // table whose name merely begins the same is not taken.
    const QByteArray start = "CREATE TABLE IF NOT EXISTS " + table.toByteArray() + " (";
    QByteArray out;
    for (const QByteArray& line : schemaLines()) {
        if (out.isEmpty() && !line.startsWith(start))
            continue;
        const QByteArray code = withoutComment(line).trimmed();
        if (!code.isEmpty())
            out += (out.isEmpty() ? "" : " ") + code;
        // The statement ends at the first line whose code ends in a semicolon. That semicolon is
        // dropped because callers add their own.
        if (out.endsWith(';')) {
            out.chop(1);
            return out;
        }
    }
    return QByteArray();
}

std::vector<std::pair<QByteArray, QByteArray>> recordColumns()
{
    const QByteArray statement = createTableStatement("station_records");
    const qsizetype open = statement.indexOf('(');
    std::vector<std::pair<QByteArray, QByteArray>> columns;
    if (open < 0)
        return columns;
    // Split at the commas outside parentheses, up to the list's own end.
    int depth = 0;
    QByteArray item;
    auto take = [&columns](const QByteArray& definition) {
        const QByteArray d = definition.simplified();
        // Lowered only to recognise table constraints by their first word; the column keeps the
        // file's spelling.
        const QByteArray name = d.left(d.indexOf(' ')).toLower();
        if (!d.isEmpty() && name != "primary" && name != "constraint" && name != "unique" && name != "check")
            columns.emplace_back(d.left(d.indexOf(' ')), d);
    };
    for (qsizetype i = open + 1; i < statement.size(); ++i) {
        const char c = statement.at(i);
        if (c == '(')
            ++depth;
        // At depth 0 this parenthesis closes the column list. Otherwise it only steps back out: in
        // "a numeric(5,2), b int" the comma inside is met at depth 1 and splits nothing.
        if (c == ')' && depth-- == 0) {
            take(item);
            return columns;
        }
        if (c == ',' && depth == 0) {
            take(item);
            item.clear();
        } else {
            item += c;
        }
    }
    // The list never closed: nothing is returned rather than part of the columns.
    return {};
}

QByteArray createIncomingTable()
{
    static const QByteArray statement = [] {
        const auto columns = recordColumns();
        QByteArray definitions;
        // Walks the forwarded names, not the file's columns, so the table has the order of a COPY
        // line however the file orders them. Its rows vanish at commit, so a batch must be copied
        // in and moved on within one transaction.
        for (const QByteArray& wanted : forwardedColumns()) {
            QByteArray found;
            for (const auto& [name, definition] : columns)
                if (name == wanted)
                    found = definition;
            if (found.isEmpty())
                return QByteArray();
            definitions += (definitions.isEmpty() ? "" : ", ") + found;
        }
        // Rows of a batch land here first; one INSERT ... SELECT moves them on.
        return "CREATE TEMP TABLE IF NOT EXISTS tarnwick_incoming (" + definitions + ") ON COMMIT DELETE ROWS";
    }();
    return statement;
}

} // namespace tarnwick::central
