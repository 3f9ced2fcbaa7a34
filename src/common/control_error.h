#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace tarnwick {

// The controls report failures the way a component does: by raising an error
// that the calling handler either catches (and warns) or lets end its steps.
class ControlError : public std::runtime_error {
public:
    // code: the engine's own error code where there is one (SQLite's
    // extended result code), so callers can tell a refused row from a
    // store that takes no writes.
    explicit ControlError(const QString& message, int code = 0)
        : std::runtime_error(message.toStdString()), message_(message), code_(code)
    {
    }

    const QString& message() const noexcept { return message_; }
    int code() const noexcept { return code_; }

private:
    QString message_;
    int code_;
};

} // namespace tarnwick
