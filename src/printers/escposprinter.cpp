/*
 * Describes each supported printer as data (an EscPosModel of hex command strings, status bit
 * rules and probe byte rules) and drives them all with one EscPosPrinter class. The models are
 * built once into the static list behind All, each by a function that starts from a shared or
 * related model and overrides fields. Find looks a model up by id, and Create builds a printer for
 * it. Every print hook writes the model's string for that action through Put, and the status and
 * probe hooks evaluate the model's rules.
 */
#include "escposprinter.h"

namespace {

// The ESC/POS text commands the Custom and Citizen models share.
EscPosModel EscPos() {
  EscPosModel m;
  m.bold_on = "1B 45 01";
  m.bold_off = "1B 45 00";
  m.underline_on = "1B 2D 01";
  m.underline_off = "1B 2D 00";
  m.left = "1B 61 00";
  m.center = "1B 61 01";
  m.right = "1B 61 02";
  return m;
}

// Custom VKP80II: status by 10 04 14 (six bytes, the flags in bytes 2 to 5).
EscPosModel Vkp80() {
  // Starts from the shared text commands and adds this model's own init, cut, status and probe
  // fields.
  EscPosModel m = EscPos();
  m.id = "vkp80";
  m.name = "Custom VKP80II";
  m.init = "1B 52 03";
  m.cut = "0A 0C";
  m.status_request = "10 04 14";
  m.status_size = 6;
  m.status_bits = {
      {2, 0x01, "error_paper_end"}, {3, 0x01, "error_cover_opened"}, {3, 0x02, "error_cover_opened"},
      {4, 0x01, "error_overheat"},  {4, 0x02, "error_system"},       {4, 0x08, "error_system"},
      {4, 0x40, "error_jam"},       {5, 0x01, "error_cut"},          {5, 0x04, "error_system"},
      {5, 0x08, "error_system"},    {5, 0x40, "error_system"},
  };
  m.probe_request = "1D 49 01";
  m.probe_size = 1;
  m.probe_rule = {{0, 0xFF, 0x5D}};
  m.line_height = 3.13;
  m.wrap_height = 26.0;
  return m;
}

// Custom TG2480H: the VKP80II's commands and status request, its own init, cut and status bits.
EscPosModel Tg2480h() {
  // Built on Vkp80, so it keeps that model's text commands, status request and size, probe request
  // and size, and line and wrap heights.
  EscPosModel m = Vkp80();
  m.id = "tg240";
  m.name = "Custom TG 2480H";
  m.init = "1B 40";
  m.cut = "1B 69";
  // Only the near-end entry passes extra fields to its StatusBit; all other entries give just
  // byte, mask and name.
  m.status_bits = {
      {2, 0x01, "error_paper_end"},
      {2, 0x04, "error_paper_near_end", -1, Device::Error::DEVICE_ERROR_TMP, StatusBit::WARNING},
      {3, 0x01, "error_head_up"},
      {3, 0x02, "error_cover_up"},
      {4, 0x01, "error_overheat"},
      {5, 0x01, "error_system"},
      {5, 0x04, "error_system"},
      {5, 0x08, "error_system"},
  };
  m.probe_rule = {{0, 0xFF, 0xA8}};
  return m;
}

// Star TUP900 in Star's command mode: status by 04 05 (two bytes).
EscPosModel Tup900() {
  // Starts from a blank model, not EscPos(), and sets its own bold, underline and alignment
  // strings.
  EscPosModel m;
  m.id = "tup900";
  m.name = "StarMicronics TUP900";
  // QByteArray::fromHex skips characters that are not hex digits, so the double space only groups
  // commands.
  m.init = "1B 1D 74 0A  1B 16 31 14";
  m.cut = "0A 1B 64 01";
  m.double_width_on = "0E";
  m.double_width_off = "14";
  m.bold_on = "1B 45";
  m.bold_off = "1B 46";
  m.underline_on = "1B 2D 01";
  m.underline_off = "1B 2D 00";
  m.left = "1B 1D 61 00";
  m.center = "1B 1D 61 01";
  m.right = "1B 1D 61 02";
  m.status_request = "04 05";
  m.status_size = 2;
  // Byte 1, mask 0x04 appears twice, so that one bit yields two error names.
  m.status_bits = {
      {0, 0x02, "error_system"},       {0, 0x04, "error_sensor_inner"}, {0, 0x08, "error_paper_end"},
      {0, 0x20, "error_sensor_outer"}, {0, 0x40, "error_jam"},          {1, 0x01, "error_system"},
      {1, 0x02, "error_system"},       {1, 0x40, "error_system"},       {1, 0x04, "error_common"},
      {1, 0x04, "error_cover_opened"}, {1, 0x08, "error_paper_end"},
  };
  // Seven bytes: in b0 bit 0 set, bits 4 and 7 clear; the fixed-zero bits of b1 to b4 clear.
  m.probe_request = "1B 06 01";
  m.probe_size = 7;
  // Each entry is byte, mask and value: the answer byte ANDed with the mask must equal the value.
  // For example, b0 = 0x0F gives 0x0F & 0x91 = 0x01, which passes. Bytes 5 and 6 are not tested.
  m.probe_rule = {{0, 0x91, 0x01}, {1, 0xD1, 0x00}, {2, 0x91, 0x00}, {3, 0x92, 0x00}, {4, 0x91, 0x00}};
  return m;
}

// Citizen PPU700: status by six one-byte requests 10 04 01 to 10 04 06 (byte 0 not examined).
EscPosModel Ppu700() {
  // Adds double width, right turn, invert and line break commands to the shared set; the other
  // models here never set these fields.
  EscPosModel m = EscPos();
  m.id = "ppu700";
  m.name = "Citizen PPU700";
  m.init = "1B 40  1B 74 07";
  m.cut = "0A 1B 6D";
  m.double_width_on = "1B 47 01";
  m.double_width_off = "1B 47 00";
  m.right_turn_on = "1B 56 01";
  m.right_turn_off = "1B 56 00";
  m.invert = "1B 7B 01";
  m.normal = "1B 7B 00";
  m.br = "0A";
  // All six requests go out in one buffer write.
  m.status_request = "10 04 01  10 04 02  10 04 03  10 04 04  10 04 05  10 04 06";
  m.status_size = 6;
  m.status_bits = {
      {1, 0x04, "error_cover_opened"}, {1, 0x20, "error_stop_paper"},   {1, 0x40, "error_common"},
      {2, 0x04, "error_presenter"},    {2, 0x08, "error_cut"},          {3, 0x04, "error_sensor_outer"},
      {3, 0x08, "error_sensor_outer"}, {3, 0x20, "error_sensor_inner"}, {3, 0x40, "error_sensor_inner"},
      {4, 0x08, "error_overheat"},     {5, 0x04, "error_system"},       {5, 0x08, "error_system"},
      {5, 0x40, "error_system"},
  };
  m.probe_request = "1D 49 01";
  m.probe_size = 1;
  m.probe_rule = {{0, 0xFF, 0x75}};
  return m;
}

// An empty string writes nothing, so a model disables an action by holding "" for it.
void Put(Buffer& b, const char* hex) {
  if (*hex) b.Write(QByteArray::fromHex(hex));
}

}  // namespace

const QList<EscPosModel>& EscPosModel::All() {
  // A function-local static is built once on first use and lives until exit, so the pointers that
  // Find returns stay valid.
  static const QList<EscPosModel> models = {Tup900(), Vkp80(), Tg2480h(), Ppu700()};
  return models;
}

const EscPosModel* EscPosModel::Find(const QString& id) {
  for (const EscPosModel& model : All())
    if (id == QLatin1String(model.id)) return &model;
  return nullptr;
}

EscPosPrinter::EscPosPrinter(QString device_uid, const EscPosModel& printer_model)
    : SimplePrinterDevice(device_uid), model(printer_model) {}

EscPosPrinter::~EscPosPrinter() {
  StopAndJoin();  // the loop reads the model
}

EscPosPrinter* EscPosPrinter::Create(const QString& id, const QString& device_uid) {
  const EscPosModel* model = EscPosModel::Find(id);
  return model ? new EscPosPrinter(device_uid, *model) : nullptr;
}

SimplePrinterProbeRule EscPosPrinter::GetProbeRule() {
  SimplePrinterProbeRule rule;
  rule.request = QByteArray::fromHex(model.probe_request);
  rule.min_response_size = model.probe_size;
  return rule;
}

bool EscPosPrinter::CheckProbeResponse(unsigned char* response) {
  for (const EscPosProbeByte& test : model.probe_rule)
    if (test.byte >= model.probe_size || (response[test.byte] & test.mask) != test.value) return false;
  // An empty rule never matches, so a model without probe bytes cannot be found by probing.
  return !model.probe_rule.empty();
}

void EscPosPrinter::ProcessStatus(const char* data, int size) {
  // A shorter answer leaves the previous status in place.
  if (size < model.status_size) return;
  StatusBits::Apply(this, model.status_bits.Evaluate(data, size));
}

void EscPosPrinter::Init(Buffer& b) {
  Put(b, model.init);
}
void EscPosPrinter::PrintCut(Buffer& b) {
  Put(b, model.cut);
}
void EscPosPrinter::PrintDoubleWidth(Buffer& b, bool on) {
  Put(b, on ? model.double_width_on : model.double_width_off);
}
void EscPosPrinter::PrintHightlight(Buffer& b, bool on) {
  Put(b, on ? model.bold_on : model.bold_off);
}
void EscPosPrinter::PrintUnderline(Buffer& b, bool on) {
  Put(b, on ? model.underline_on : model.underline_off);
}
void EscPosPrinter::PrintRightTurn(Buffer& b, bool on) {
  Put(b, on ? model.right_turn_on : model.right_turn_off);
}
void EscPosPrinter::PrintLeft(Buffer& b) {
  Put(b, model.left);
}
void EscPosPrinter::PrintCenter(Buffer& b) {
  Put(b, model.center);
}
void EscPosPrinter::PrintRight(Buffer& b) {
  Put(b, model.right);
}
void EscPosPrinter::PrintInvert(Buffer& b) {
  Put(b, model.invert);
}
void EscPosPrinter::PrintNormal(Buffer& b) {
  Put(b, model.normal);
}
void EscPosPrinter::PrintBr(Buffer& b) {
  Put(b, model.br);
}
void EscPosPrinter::RequestStatus(Buffer& b) {
  Put(b, model.status_request);
}
