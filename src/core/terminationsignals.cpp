/*
 * Turns SIGTERM and SIGINT into a quit of the Qt event loop. The handler only writes one byte into
 * a socket pair, and a QSocketNotifier on the other end, on the app's thread, runs before_quit and
 * exits the loop.
 */
#include "terminationsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signal_fds[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  if (signal_fds[0] >= 0) {
    ssize_t n = ::write(signal_fds[0], &byte, 1);
    (void)n;
  }
}

}  // namespace

void QuitOnTerminationSignals(QCoreApplication* app, std::function<void()> before_quit) {
  // A second call does nothing, because the pair already exists.
  if (signal_fds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0) return;
  auto* notifier = new QSocketNotifier(signal_fds[1], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier, before_quit]() {
    char byte;
    ssize_t n = ::read(signal_fds[1], &byte, 1);
    (void)n;
    notifier->setEnabled(false);
    if (before_quit) before_quit();
    QCoreApplication::exit(0);
  });
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
