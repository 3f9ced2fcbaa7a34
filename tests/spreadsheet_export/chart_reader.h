#pragma once

// The charts of a workbook read back from their parts: which sheet's
// drawing holds them, and each chart's kind and where its series point.

#include <QList>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include "xlsx_reader.h"

namespace tarnwick::test {

struct ChartSeries {
    QString name; // the formula of the series' name
    QString categories;
    QString values;
    // The values the chart carries for its categories, as text ("strRef")
    // or as numbers ("numRef"), for readers that do not look at the cells.
    QString categoryKind;
    QStringList categoryCache;
};

struct XlsxChart {
    QString part; // "xl/charts/chart1.xml"
    QString kind; // "barChart", "lineChart", ...
    QString barDirection; // "col" for columns
    QString title;
    QList<ChartSeries> series;
    QString parseError;
};

// The targets of a relationships part whose type ends in typeSuffix, as
// paths in the archive; relative targets are taken from baseFolder.
inline QStringList relationTargets(const QString& archive, const QString& rels, const QString& typeSuffix,
                                   const QString& baseFolder)
{
    QStringList targets;
    QXmlStreamReader xml(zipEntry(archive, rels));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("Relationship")
            && xml.attributes().value(QLatin1String("Type")).endsWith(typeSuffix)) {
            QString target = xml.attributes().value(QLatin1String("Target")).toString();
            if (target.startsWith(QLatin1Char('/')))
                target = target.mid(1);
            else
                target = baseFolder + QLatin1Char('/') + target;
            // "xl/worksheets/../drawings/drawing1.xml" -> "xl/drawings/drawing1.xml"
            QStringList parts;
            for (const QString& part : target.split(QLatin1Char('/'))) {
                if (part == QLatin1String(".."))
                    parts.removeLast();
                else
                    parts << part;
            }
            targets << parts.join(QLatin1Char('/'));
        }
    }
    return targets;
}

inline QString folderOf(const QString& part) { return part.section(QLatin1Char('/'), 0, -2); }

inline QString relsOf(const QString& part)
{
    return folderOf(part) + QStringLiteral("/_rels/") + part.section(QLatin1Char('/'), -1) + QStringLiteral(".rels");
}

// The chart parts the drawing of sheet n (0-based) places, in the drawing's order.
inline QStringList chartsOfSheet(const QString& archive, int index)
{
    const QString sheet = QStringLiteral("xl/worksheets/sheet%1.xml").arg(index + 1);
    QStringList charts;
    for (const QString& drawing : relationTargets(archive, relsOf(sheet), QStringLiteral("/drawing"), folderOf(sheet)))
        charts << relationTargets(archive, relsOf(drawing), QStringLiteral("/chart"), folderOf(drawing));
    return charts;
}

inline XlsxChart readChart(const QString& archive, const QString& part)
{
    XlsxChart chart;
    chart.part = part;
    const QByteArray data = zipEntry(archive, part);
    if (data.isEmpty()) {
        chart.parseError = QStringLiteral("no such part");
        return chart;
    }
    QXmlStreamReader xml(data);
    // Which element a <c:f> formula belongs to.
    QString inside;
    bool inSeries = false;
    bool inTitle = false;
    bool inPlotArea = false; // the axes' titles are not the chart's
    while (!xml.atEnd()) {
        xml.readNext();
        const QStringView name = xml.name();
        if (xml.isStartElement()) {
            if (name == QLatin1String("plotArea"))
                inPlotArea = true;
            if (name == QLatin1String("title") && !inPlotArea)
                inTitle = true;
            else if (inTitle && name == QLatin1String("t"))
                chart.title += xml.readElementText();
            else if (name.endsWith(QLatin1String("Chart")) && chart.kind.isEmpty() && !inTitle
                     && name != QLatin1String("chart"))
                chart.kind = name.toString();
            else if (name == QLatin1String("barDir"))
                chart.barDirection = xml.attributes().value(QLatin1String("val")).toString();
            else if (name == QLatin1String("ser")) {
                inSeries = true;
                chart.series.append(ChartSeries {});
            } else if (inSeries
                       && (name == QLatin1String("tx") || name == QLatin1String("cat") || name == QLatin1String("val")))
                inside = name.toString();
            else if (inSeries && inside == QLatin1String("cat")
                     && (name == QLatin1String("strRef") || name == QLatin1String("numRef")))
                chart.series.last().categoryKind = name.toString();
            else if (inSeries && inside == QLatin1String("cat") && name == QLatin1String("v"))
                chart.series.last().categoryCache << xml.readElementText();
            else if (inSeries && name == QLatin1String("f")) {
                const QString formula = xml.readElementText();
                ChartSeries& series = chart.series.last();
                if (inside == QLatin1String("tx"))
                    series.name = formula;
                else if (inside == QLatin1String("cat"))
                    series.categories = formula;
                else if (inside == QLatin1String("val"))
                    series.values = formula;
            }
        } else if (xml.isEndElement()) {
            if (name == QLatin1String("ser"))
                inSeries = false;
            else if (name == QLatin1String("title"))
                inTitle = false;
            else if (name == QLatin1String("tx") || name == QLatin1String("cat") || name == QLatin1String("val"))
                inside.clear();
        }
    }
    if (xml.hasError())
        chart.parseError = xml.errorString();
    return chart;
}

} // namespace tarnwick::test
