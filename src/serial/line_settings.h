#pragma once

#include <QString>

namespace tarnwick {

// The line settings of the serial control as one value, written the way the
// control takes them: "baud,parity,data bits,stop bits", e.g. "19200,e,8,1".
struct LineSettings {
    enum class Parity : char {
        None = 'n',
        Even = 'e',
        Odd = 'o',
        Mark = 'm',
        Space = 's'
    };
    enum class StopBits {
        One,
        OneAndHalf,
        Two
    };

    int baudRate = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;
    StopBits stopBits = StopBits::One;

    // Throws ControlError naming the part of the text that is wrong.
    static LineSettings parse(const QString& text);
    QString toString() const;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

} // namespace tarnwick
