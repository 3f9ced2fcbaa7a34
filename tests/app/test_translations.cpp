/*
 * Checks the translation files against the source tree by having lupdate extract the texts afresh
 * and comparing the result with the .ts files that are kept. A small reader turns each .ts file
 * into a list of messages, and the cases then compare those lists by key, in both directions, so
 * that missing and leftover texts both show. The set-up slot fills the three lists and the cases
 * only read them, so no case depends on another. Two cases also load the compiled translations
 * from the program's resources and look the texts up there.
 */
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

// Every text the sources give tr() has its Chinese translation in the shipped
// .ts file, every text that takes a count its English singular and plural,
// and the program carries both compiled.

namespace {

// One message element of a .ts file. Context, source and comment together identify it; the
// remaining fields describe the state of its translation.
struct Message {
    QString context;
    QString source;
    QString comment;
    bool numerus = false; // takes a count: one form per plural
    QString type; // "", "unfinished", "vanished", "obsolete"
    QStringList translations; // one, or one a plural form
    // The separator character keeps the parts apart: without it, context "Ab" with source "c" and
    // context "A" with source "bc" would give the same key.
    QString key() const { return context + QChar(4) + source + QChar(4) + comment; }
    QString shown() const { return QStringLiteral("[%1] \"%2\"").arg(context, source); }
};

// Reads the messages of a .ts file in file order. The error string is written only on failure, so
// the caller must pass it in empty; after a parse error the messages read so far are still
// returned.
QList<Message> readTs(const QString& path, QString* error)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("name")) {
            // A context's name comes once, ahead of its messages, so it is kept here and copied
            // into each message until the next name element.
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starting from a fresh message keeps the comment or plural forms of the previous one
            // from leaking into a message that has none.
            message = Message {
                context, {}, {}, xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes"), {}, {}};
        } else if (name == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            message.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            // A finished translation has no type attribute, which reads as an empty string; the
            // cases take any other value as a problem.
            message.type = xml.attributes().value(QLatin1String("type")).toString();
            QString plain;
            // Either text or numerus forms.
            while (!xml.atEnd()) {
                // Text between the numerusform elements, such as line breaks and indentation, also
                // lands in the plain text. That is harmless, because the plain text is used only
                // when no form was found.
                xml.readNext();
                if (xml.isCharacters())
                    plain += xml.text();
                else if (xml.isStartElement() && xml.name() == QLatin1String("numerusform"))
                    message.translations << xml.readElementText();
                else if (xml.isEndElement() && xml.name() == QLatin1String("translation"))
                    break;
            }
            // An empty translation element still gives one entry, an empty string, so the list is
            // never empty and the check for empty translations has something to find.
            if (message.translations.isEmpty())
                message.translations << plain;
            // The translation element comes after source and comment, so the message is complete
            // here.
            messages << message;
        }
    }
    // A parse error also makes atEnd() true, so both loops end on malformed XML and the error is
    // picked up here.
    if (xml.hasError())
        *error = QStringLiteral("%1: %2 at line %3").arg(path, xml.errorString()).arg(xml.lineNumber());
    return messages;
}

// The distinct markers in a text: "%1 of %2, %1" gives {%1, %2}. Being a set, it ignores order and
// repetition, so a translation may rearrange its placeholders.
QSet<QString> placeholders(const QString& text)
{
    static const QRegularExpression marker(QStringLiteral("%(\\d+|n)"));
    QSet<QString> found;
    for (const QRegularExpressionMatch& m : marker.globalMatch(text))
        found << m.captured(0);
    return found;
}

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so they can rely on all
    // three lists being filled.
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // lupdate reads the sources as they are now, into a file of its own.
        const QString fresh = dir_.filePath(QStringLiteral("tarnwick_zh_CN.ts"));
        QProcess lupdate;
        // Merged so that lupdate's warnings, whichever stream they go to, are in the text searched
        // below.
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        lupdate.start(QStringLiteral(TARNWICK_LUPDATE),
                      {QStringLiteral("-locations"), QStringLiteral("none"), QStringLiteral(TARNWICK_SOURCE_DIR),
                       QStringLiteral("-ts"), fresh});
        QVERIFY2(lupdate.waitForFinished(120000), "lupdate did not finish");
        const QString said = QString::fromLocal8Bit(lupdate.readAll());
        QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0, qPrintable(said));
        // A tr() in a class without Q_OBJECT or Q_DECLARE_TR_FUNCTIONS, or in
        // a free function, is filed by lupdate under a context the program
        // never asks for: its translation would never show.
        QVERIFY2(!said.contains(QStringLiteral("lacks Q_OBJECT")), qPrintable(said));

        QString error;
        current_ = readTs(fresh, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // With no texts at all, the loops over this list would find no problems and the cases
        // would pass without checking anything.
        QVERIFY(!current_.isEmpty());
        shipped_ = readTs(QStringLiteral(TARNWICK_TS_FILE), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        plurals_ = readTs(QStringLiteral(TARNWICK_PLURALS_TS_FILE), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void everyTextHasItsChineseTranslation()
    {
        QHash<QString, Message> shipped;
        for (const Message& m : std::as_const(shipped_))
            shipped.insert(m.key(), m);
        QStringList problems;
        for (const Message& m : std::as_const(current_)) {
            // The tests go from missing to marked to empty, and only the first that applies is
            // reported for a text. Problems are collected rather than failing at once, so one run
            // lists them all.
            const auto found = shipped.constFind(m.key());
            if (found == shipped.cend())
                problems << QStringLiteral("not in the .ts file: ") + m.shown();
            else if (!found->type.isEmpty())
                problems << QStringLiteral("%1 in the .ts file: %2").arg(found->type, m.shown());
            else if (std::any_of(found->translations.cbegin(), found->translations.cend(),
                                 [](const QString& t) { return t.trimmed().isEmpty(); }))
                problems << QStringLiteral("empty translation: ") + m.shown();
        }
        QVERIFY2(problems.isEmpty(),
                 qPrintable(problems.join(u'\n')
                            + QStringLiteral("\n(cmake --build build --target update_translations, then translate)")));
    }

    void shippedFileHoldsNoTextTheSourcesDropped()
    {
        // The reverse of the previous case: a shipped entry whose key lupdate no longer produces
        // is stale, whatever its type. A source text that was merely reworded shows up here under
        // its old wording.
        QSet<QString> current;
        for (const Message& m : std::as_const(current_))
            current << m.key();
        QStringList stale;
        for (const Message& m : std::as_const(shipped_)) {
            if (!current.contains(m.key()))
                stale << m.shown();
        }
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("no longer in the sources:\n") + stale.join(u'\n')));
    }

    void translationsKeepEveryPlaceholder()
    {
        QStringList problems;
        for (const Message& m : std::as_const(shipped_)) {
            for (const QString& t : m.translations) {
                // Empty translations are passed over, as they are a matter for the completeness
                // case. For a source "%1 of %2", a translation holding only %1 is reported.
                if (!t.isEmpty() && placeholders(t) != placeholders(m.source))
                    problems << QStringLiteral("%1 -> \"%2\"").arg(m.shown(), t);
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // English has the sources' words but for "(s)": each text with a count
    // needs its two forms, and nothing else belongs in that file.
    void everyCountHasItsEnglishForms()
    {
        QHash<QString, Message> plurals;
        for (const Message& m : std::as_const(plurals_))
            plurals.insert(m.key(), m);
        // Keys of the texts that take a count, gathered in the first loop and used in the second
        // to find plural entries that match none of them.
        QSet<QString> counted;
        QStringList problems;
        for (const Message& m : std::as_const(current_)) {
            if (!m.numerus)
                continue;
            counted << m.key();
            const auto found = plurals.constFind(m.key());
            if (found == plurals.cend())
                problems << QStringLiteral("no English forms: ") + m.shown();
            else if (!found->type.isEmpty())
                problems << QStringLiteral("%1 English forms: %2").arg(found->type, m.shown());
            else if (found->translations.size() != 2 || found->translations.contains(QString())
                     || found->translations.at(0) == found->translations.at(1))
                problems << QStringLiteral("not a singular and a plural: ") + m.shown();
            else if (placeholders(found->translations.at(0)) != placeholders(m.source)
                     || placeholders(found->translations.at(1)) != placeholders(m.source))
                problems << QStringLiteral("placeholders lost: ") + m.shown();
        }
        for (const Message& m : std::as_const(plurals_)) {
            if (!counted.contains(m.key()))
                problems << QStringLiteral("not a text with a count in the sources: ") + m.shown();
        }
        // Guards against passing with nothing checked, should lupdate stop marking counted texts.
        QVERIFY(!counted.isEmpty());
        QVERIFY2(problems.isEmpty(),
                 qPrintable(
                     problems.join(u'\n')
                     + QStringLiteral("\n(cmake --build build --target update_translations, then write both forms)")));

        QTranslator compiled;
        QVERIFY(compiled.load(QStringLiteral("tarnwick_en"), QStringLiteral(":/i18n")));
        for (const Message& m : std::as_const(plurals_)) {
            const QByteArray context = m.context.toUtf8();
            const QByteArray source = m.source.toUtf8();
            // By the English rule, 1 selects the singular and 2 the plural. QTranslator returns
            // the form with %n still in it, so it can be compared directly with the text in the
            // .ts file.
            QCOMPARE(compiled.translate(context.constData(), source.constData(), nullptr, 1), m.translations.value(0));
            QCOMPARE(compiled.translate(context.constData(), source.constData(), nullptr, 2), m.translations.value(1));
        }
    }

    // lrelease's output is built into the program, every text in it.
    void programCarriesTheCompiledTranslation()
    {
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral("tarnwick_zh_CN"), QStringLiteral(":/i18n")));
        QStringList missing;
        for (const Message& m : std::as_const(current_)) {
            const QByteArray context = m.context.toUtf8();
            const QByteArray source = m.source.toUtf8();
            const QByteArray comment = m.comment.toUtf8();
            // An empty result means the translator has no entry for the text. A text without a
            // comment is looked up with a null one, as tr() does when given none.
            if (translator
                    .translate(context.constData(), source.constData(),
                               m.comment.isEmpty() ? nullptr : comment.constData())
                    .isEmpty())
                missing << m.shown();
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u'\n')));
    }

private:
    // Holds lupdate's output, and is removed with its contents when the test object is destroyed.
    QTemporaryDir dir_;
    // What lupdate finds in the sources now; the reference for the other two lists.
    QList<Message> current_;
    QList<Message> shipped_;
    // The English file, which holds only texts that take a count.
    QList<Message> plurals_;
};

QTEST_MAIN(TestTranslations)
#include "test_translations.moc"
