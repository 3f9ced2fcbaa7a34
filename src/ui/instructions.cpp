/*
 * Builds the operating instructions and turns their carriage returns into line feeds for display.
 */
#include "ui/instructions.h"

#include <QCoreApplication>

namespace tarnwick {

QStringList instructionLines()
{
    // Built anew on each call, so the button's name follows the translation installed at that
    // moment.
    return {
        QStringLiteral("操作说明:"),
        QStringLiteral("1.开启本程序窗口后,首先选择连接端口."),
        QStringLiteral("2.从MX5310中进入<VIEW HIS>界面,选择<SEND DATA>."),
        QStringLiteral("3.数据将通过串口发送到电脑中."),
        QStringLiteral("4.数据保存在本程序的安装目录中,文件名为<record.db>."),
        // The button by its name in the program's language, as it reads on the window.
        QStringLiteral("5.点击<%1>按钮即可另存为EXCEL文件.")
            .arg(QCoreApplication::translate("Instructions", "Export to Excel",
                                             "the export button, as the instructions name it")),
    };
}

QString instructionsCaption() { return instructionLines().join(QChar(13)); }

QString labelDisplayText(const QString& caption)
{
    QString text = caption;
    // The pairs go first: were single carriage returns replaced before them, each pair would
    // become two line feeds and show an empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar(13), QChar(10));
    return text;
}

} // namespace tarnwick
