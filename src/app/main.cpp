/*
 * Program entry: registers the compiled-in resources, then runs OstrelMain and returns its status.
 */
#include <QtGlobal>

#include "app/startup.h"

int main(int argc, char** argv) {
  Q_INIT_RESOURCE(resources);
  return OstrelMain(argc, argv);
}
