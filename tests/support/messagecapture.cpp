/*
 * Routes every Qt message to the most recently constructed live capture through one static
 * handler. A file-level mutex guards the pointer to that capture. Each constructor saves the
 * previous capture and the previous handler and installs Handler; the destructor puts both back,
 * so captures must end in the reverse order of their construction. Messages are appended under the
 * capture's own mutex, and the readers copy the list under that same mutex before they filter it.
 */
#include "support/messagecapture.h"

#include <QMutexLocker>

namespace {

// Guards current and the switch of handlers, so that a message from another thread does not see a
// capture half installed or already gone.
QMutex current_mutex;
MessageCapture* current = nullptr;

}  // namespace

MessageCapture::MessageCapture(Forward forward) : forward_(forward) {
  QMutexLocker lock(&current_mutex);
  previous_capture_ = current;
  current = this;
  // The handler returned here is the one the destructor puts back, and the one FORWARD_ABOVE_DEBUG
  // passes messages on to.
  previous_handler_ = qInstallMessageHandler(&MessageCapture::Handler);
}

MessageCapture::~MessageCapture() {
  QMutexLocker lock(&current_mutex);
  qInstallMessageHandler(previous_handler_);
  current = previous_capture_;
}

void MessageCapture::Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // The handler to forward to is picked under the lock but called only after both locks are
  // released, so a previous handler that logs or blocks does not run while current_mutex is held.
  QtMessageHandler forward_to = nullptr;
  {
    QMutexLocker lock(&current_mutex);
    // A message that arrives while no capture is current is dropped.
    if (!current) return;
    {
      QMutexLocker own(&current->mutex_);
      current->messages_.append({type, text});
    }
    // Only debug messages are held back; info, warning, critical and fatal messages reach the
    // previous handler as well.
    if (current->forward_ == FORWARD_ABOVE_DEBUG && type != QtDebugMsg)
      forward_to = current->previous_handler_;
  }
  if (forward_to) forward_to(type, context, text);
}

// Returns a copy, so callers iterate without holding the lock while other threads keep appending.
QList<MessageCapture::Message> MessageCapture::Messages() const {
  QMutexLocker lock(&mutex_);
  return messages_;
}

QStringList MessageCapture::Texts() const {
  QStringList out;
  for (const Message& m : Messages()) out.append(m.text);
  return out;
}

// Everything except debug and info counts as a warning here: warnings, criticals and fatals.
QStringList MessageCapture::Warnings() const {
  QStringList out;
  for (const Message& m : Messages())
    if (m.type != QtDebugMsg && m.type != QtInfoMsg) out.append(m.text);
  return out;
}

// Counts messages whose text contains the part, not exact matches.
int MessageCapture::Count(const QString& part) const {
  int n = 0;
  for (const Message& m : Messages())
    if (m.text.contains(part)) ++n;
  return n;
}

void MessageCapture::Clear() {
  QMutexLocker lock(&mutex_);
  messages_.clear();
}
