// The hand-over between two ombix processes of one user: a second one
// passes its arguments to the one already running over a Unix socket in the
// private temporary root, then ends. Plain sockets watched by a
// QSocketNotifier, so that the program links no network module (and its
// Kerberos and proxy libraries) that every start would load for this alone.
#pragma once

#include <QByteArray>
#include <functional>
#include <string>

class QObject;

namespace ombix::app::ui::hand_over {

// True when a process listens at `path` and the message went to it.
bool send(const std::string& path, const QByteArray& message);

// Listens at `path`, replacing a socket an ended process left there; each
// message, once its sender has closed, goes to `receive` on the main
// thread. The listener lives as long as `owner`. False when nothing could
// listen there.
bool listen(const std::string& path, QObject* owner, std::function<void(const QByteArray&)> receive);

}  // namespace ombix::app::ui::hand_over
