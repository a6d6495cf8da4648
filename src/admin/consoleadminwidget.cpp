/*
 * Shows the log in a plain-text view. The constructor fills the module and level filters and
 * starts reading at the oldest kept message. UpdateConsole appends each later message that passes
 * both filters. A timer calls UpdateConsole while the page is visible, and Filter clears the view
 * and rereads the log under the new filters.
 */
#include "admin/consoleadminwidget.h"

#include <QColor>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>

#include "core/log.h"
#include "ui_consoleadminwidget.h"

namespace {

// Critical and fatal messages share one colour, warnings take a second, and every other level the
// third.
QColor LevelColour(QtMsgType type) {
  switch (type) {
    case QtCriticalMsg:
    case QtFatalMsg:
      return QColor(QStringLiteral("#f00"));
    case QtWarningMsg:
      return QColor(QStringLiteral("#aa0"));
    default:
      return QColor(QStringLiteral("#00a"));
  }
}

}  // namespace

ConsoleAdminWidget::ConsoleAdminWidget(QWidget* parent)
    : AdminWidget(parent), ui(new Ui::ConsoleAdminWidget) {
  ui->setupUi(this);
  // Past kMaxLines blocks the document drops the oldest block for each new one, so the view cannot
  // grow without bound.
  ui->text_console->setMaximumBlockCount(kMaxLines);

  // The entry's data, not its label, is what UpdateConsole passes to GetLogMessageList: the module
  // map's key here, and -1 to 3 in the level box below.
  ui->combo_module->addItem(QStringLiteral("-- Все сообщения --"), QString());
  const QMap<QString, QString> modules = Log::log.GetModuleMap();
  for (auto it = modules.constBegin(); it != modules.constEnd(); ++it)
    ui->combo_module->addItem(it.value(), it.key());
  ui->combo_type->addItem(QStringLiteral("-- Все сообщения --"), -1);
  ui->combo_type->addItem(QStringLiteral("Отладочные сообщения"), 0);
  ui->combo_type->addItem(QStringLiteral("Предупреждения"), 1);
  ui->combo_type->addItem(QStringLiteral("Ошибки"), 2);
  ui->combo_type->addItem(QStringLiteral("Фатальные ошибки"), 3);

  // Named and parented so that a test finds it; as a member it leaves its parent before the
  // widget's own children are deleted.
  console_update_timer.setObjectName(QStringLiteral("console_update_timer"));
  console_update_timer.setParent(this);
  console_update_timer.setInterval(kUpdateIntervalMs);
  connect(&console_update_timer, &QTimer::timeout, this, &ConsoleAdminWidget::UpdateConsole);
  connect(ui->combo_module, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &ConsoleAdminWidget::Filter);
  connect(ui->combo_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &ConsoleAdminWidget::Filter);

  // Starting at the oldest kept message lets a new page show the history and not only what comes
  // after.
  log_message_seq = Log::log.GetLogStartSeq();
  UpdateConsole();
}

ConsoleAdminWidget::~ConsoleAdminWidget() {
  delete ui;
}

QString ConsoleAdminWidget::Printable(const QString& line) {
  QString text = line;
  for (QChar& ch : text) {
    const ushort code = ch.unicode();
    if (code == '\n' || code == '\t') continue;
    // Codes below 0x20 map one to one onto the control pictures, e.g. carriage return 0x0D becomes
    // U+240D. DEL has its own picture, and format characters, the line and paragraph separators
    // and 0x80 to 0x9F become the replacement character.
    if (code < 0x20)
      ch = QChar(0x2400 + code);  // the Unicode control pictures: NUL -> U+2400, ESC -> U+241B
    else if (code == 0x7f)
      ch = QChar(0x2421);
    else if (ch.category() == QChar::Other_Format || code == 0x2028 || code == 0x2029 ||
             (code >= 0x80 && code < 0xa0))
      ch = QChar(0xfffd);
  }
  return text;
}

void ConsoleAdminWidget::showEvent(QShowEvent* event) {
  AdminWidget::showEvent(event);
  // Refreshes first, so a page that was hidden shows what was logged meanwhile without waiting one
  // interval.
  UpdateConsole();
  console_update_timer.start();
}

void ConsoleAdminWidget::hideEvent(QHideEvent* event) {
  console_update_timer.stop();
  AdminWidget::hideEvent(event);
}

void ConsoleAdminWidget::Filter(int) {
  // Both boxes are read afresh in UpdateConsole, so the index is not needed; rereading from the
  // start applies the new filters to the whole kept history.
  log_message_seq = Log::log.GetLogStartSeq();
  ui->text_console->clear();
  UpdateConsole();
}

void ConsoleAdminWidget::UpdateConsole() {
  const Log::LogMessageList messages = Log::log.GetLogMessageList(
      log_message_seq, ui->combo_module->currentData().toString(), ui->combo_type->currentData().toInt());
  if (messages.isEmpty()) return;
  QScrollBar* bar = ui->text_console->verticalScrollBar();
  // Taken before the insert: the view follows new lines only when the operator was already at the
  // bottom, and stays put when they scrolled up.
  const bool at_end = bar->value() == bar->maximum();

  QPlainTextEdit* view = ui->text_console;
  QTextCursor cursor(view->document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  QTextCharFormat format;
  for (const Log::LogMessage& message : messages) {
    QString line = Printable(message.text);
    if (line.endsWith(QLatin1Char('\n'))) line.chop(1);
    format.setForeground(LevelColour(message.type));
    // No block break before the first line, so an empty view does not open with a blank line.
    if (!view->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line, format);
    // The next read starts after the last message shown: after seq 41 it asks from 42, so nothing
    // is appended twice.
    log_message_seq = message.seq + 1;
  }
  cursor.endEditBlock();
  if (at_end) bar->setValue(bar->maximum());
}
