#pragma once

// Collects what the process writes through Qt's message channels (qDebug .. qFatal) while the
// object lives, from any thread, and puts the previous handler back afterwards. Captures nest:
// the inner one collects until it ends.

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class MessageCapture {
 public:
  struct Message {
    QtMsgType type;
    QString text;
  };
  enum Forward {
    FORWARD_NOTHING,      // the messages go nowhere else
    FORWARD_ABOVE_DEBUG,  // info and above still reach the previous handler (the test's output)
  };

  explicit MessageCapture(Forward forward = FORWARD_NOTHING);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  QList<Message> Messages() const;
  QStringList Texts() const;
  // The texts of warnings, criticals and fatals.
  QStringList Warnings() const;
  // How many messages contain the part.
  int Count(const QString& part) const;
  bool Contains(const QString& part) const { return Count(part) > 0; }
  void Clear();

 private:
  static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

  Forward forward_;
  QtMessageHandler previous_handler_ = nullptr;
  MessageCapture* previous_capture_ = nullptr;
  mutable QMutex mutex_;
  QList<Message> messages_;
};
