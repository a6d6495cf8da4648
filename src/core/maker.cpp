/*
 * Picks the footer address: the trimmed configured printer value, or the built-in one when it is
 * unset or blank.
 */
#include "core/maker.h"

#include "core/configfile.h"

QString FooterWebAddress() {
  const QString address =
      Configfile::config
          ? Configfile::config->Get(QStringLiteral("printer"), QStringLiteral("footer_address"))
                .toString()
                .trimmed()
          : QString();
  return address.isEmpty() ? QString::fromLatin1(kMakerWebAddress) : address;
}
