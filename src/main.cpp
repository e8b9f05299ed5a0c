#include "launcherlog/launcherlog.h"

int main() {
  launcherlog::Infof("app", "launcher started");
  return 0;
}
