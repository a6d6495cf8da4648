#pragma once

#include <QString>
#include <QStringList>

#include "hardcore/portsettings.h"

// How the configuration pages name line settings to an operator (devicelabels.cpp). Driver
// parameters are named by each driver's parameter table (DeviceParams).
namespace DeviceLabels {

// The texts of the line-setting boxes, in the order of their enumerators (the first is value 1).
QStringList BaudrateTexts();
QStringList ParityTexts();
QStringList BitsTexts();
QStringList StopBitTexts();

// "19200 бод, без чётности, 8 бит, 1 стоп-бит"; a field that is not set is left out.
QString SettingsText(const PortSettings& settings);

}  // namespace DeviceLabels
