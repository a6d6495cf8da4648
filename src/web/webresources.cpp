/*
 * Registers the compiled-in web resources once, however often or concurrently it is called.
 */
#include "web/webresources.h"

#include <QtGlobal>

#include <mutex>

static void RegisterWebResourceData() {
  Q_INIT_RESOURCE(web);
}

void InitWebResources() {
  static std::once_flag once;
  std::call_once(once, RegisterWebResourceData);
}
