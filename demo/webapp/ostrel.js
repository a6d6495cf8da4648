/* Shared helpers of the demo pages (ES5: the workstation's web view runs QtWebKit). */
var Ostrel = (function () {
  "use strict";

  function has(name) {
    return typeof window[name] !== "undefined" && window[name] !== null;
  }

  function byId(id) {
    return document.getElementById(id);
  }

  // Kopecks to "1 234.50".
  function money(kopecks) {
    var negative = kopecks < 0;
    var value = Math.abs(Math.round(kopecks));
    var whole = String(Math.floor(value / 100));
    var cents = String(value % 100);
    if (cents.length < 2) cents = "0" + cents;
    var grouped = "";
    while (whole.length > 3) {
      grouped = " " + whole.substr(whole.length - 3) + grouped;
      whole = whole.substr(0, whole.length - 3);
    }
    return (negative ? "-" : "") + whole + grouped + "." + cents;
  }

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  function showMessage(text, kind) {
    var box = byId("message");
    if (!box) return;
    box.className = "message shown" + (kind ? " " + kind : "");
    box.textContent = text;
  }

  function hideMessage() {
    var box = byId("message");
    if (box) box.className = "message";
  }

  // The hub client hands file and answer bytes over as Latin-1 text: decode them as UTF-8.
  function utf8(text) {
    try {
      return decodeURIComponent(escape(String(text)));
    } catch (e) {
      return String(text);
    }
  }

  // Query string parameter of the current page.
  function param(name) {
    var query = window.location.search.replace(/^\?/, "").split("&");
    for (var i = 0; i < query.length; ++i) {
      var pair = query[i].split("=");
      if (decodeURIComponent(pair[0]) === name) return decodeURIComponent((pair[1] || "").replace(/\+/g, " "));
    }
    return "";
  }

  // The identifier processor of the workstation (card reader, dispenser), or null.
  function idProcessor() {
    if (!has("controller")) return null;
    var device = controller.GetIdProcessorDevice({});
    return device || null;
  }

  // The workstation's card reader when it has one besides the first identifier processor (which
  // may be the card dispenser), or null.
  function cardReader() {
    if (!has("controller")) return null;
    return controller.GetIdProcessorDevice({ device_id: "tesselreader" }) || null;
  }

  // Calls handler(id) for every identifier the workstation reads, through Read and "idread" events
  // of the card reader, or of the first identifier processor when there is no reader. A card
  // dispenser beside a reader is the loyalty cards' (loyalty.js): a card back at its slot names
  // nobody by itself.
  function onIdentifier(handler) {
    var devices = [];
    var reader = cardReader();
    var first = reader ? null : idProcessor();
    if (reader) devices.push(reader);
    if (first) devices.push(first);
    if (!devices.length) return false;
    var last = { id: "", at: 0 };
    function deliver(id) {
      var now = new Date().getTime();
      // A reader may report one card through both signals.
      if (id === last.id && now - last.at < 1000) return;
      last.id = id;
      last.at = now;
      handler(id);
    }
    for (var i = 0; i < devices.length; ++i) {
      devices[i].Read.connect(function (id) {
        deliver(String(id));
      });
      devices[i].Event.connect(function (event, data) {
        if (event === "idread" && data && data.id) deliver(String(data.id));
      });
      devices[i].StartRead({});
    }
    return true;
  }

  // Device error words as the cashier reads them. The register's own errors come as
  // "payonline : <Russian text>"; a word not listed here is shown as a plain fault, never raw.
  var ERROR_TEXTS = {
    error_io: "нет связи",
    io_error: "нет связи",
    error_connect: "не подключён",
    error_paper_end: "нет бумаги",
    error_paper_not_present: "нет бумаги",
    error_paper_near_end: "бумага заканчивается",
    error_near_paper_end: "бумага заканчивается",
    error_paper_jam: "замятие бумаги",
    error_jam: "замятие бумаги",
    error_head_up: "поднята печатающая головка",
    error_cover_opened: "открыта крышка",
    error_cover_up: "открыта крышка",
    error_cutter_cover_opened: "открыта крышка отрезчика",
    error_out_of_ribbon: "закончилась красящая лента",
    error_overheat: "перегрев",
    error_head_temperature: "перегрев головки",
    error_cut: "ошибка отрезчика",
    error_cutter: "ошибка отрезчика",
    error_voltage: "неверное напряжение питания"
  };
  var NOT_CONFIGURED = "Не сконфигурирован";

  function errorText(errstr) {
    var text = String(errstr || "");
    var prefix = "payonline : ";
    if (text.indexOf(prefix) === 0) return text.substr(prefix.length);
    if (ERROR_TEXTS.hasOwnProperty(text)) return ERROR_TEXTS[text];
    // "error_params: <key>": the administrator finds the key in the device's status.
    if (text.indexOf("error_params") === 0) return "неверные настройки";
    if (/^[a-z0-9_ ]+$/.test(text)) return "неисправность";
    return text;
  }

  // The printer status options of the printer sales go to: the fiscal register when the
  // workstation has one, else the receipt printer.
  function salesPrinterOptions() {
    if (!has("controller")) return {};
    var fiscal = controller.PrinterStatus({ fiscal_amount: 0 });
    var errors = (fiscal && fiscal.errors) || [];
    for (var i = 0; i < errors.length; ++i) {
      if (errors[i] && errors[i].errstr === NOT_CONFIGURED) return {};
    }
    return { fiscal_amount: 0 };
  }

  // The operator texts of a PrinterStatus answer's errors, joined.
  function statusProblems(status) {
    var texts = [];
    var errors = (status && status.errors) || [];
    for (var i = 0; i < errors.length; ++i) {
      var text = errors[i] ? errorText(errors[i].errstr) : "";
      if (text && texts.indexOf(text) < 0) texts.push(text);
    }
    return texts.join(", ");
  }

  // Sets the printer indicator from the state of the printer sales go to.
  function showPrinterStatus(dot, label) {
    if (!has("controller")) {
      dot.className = "status-dot";
      label.textContent = "Принтер: нет связи";
      return;
    }
    var options = salesPrinterOptions();
    var name = options.fiscal_amount === 0 ? "Касса" : "Принтер";
    var status = controller.PrinterStatus(options);
    if (status.ready) {
      dot.className = "status-dot ok";
      label.textContent = name + " готов" + (name === "Касса" ? "а" : "");
      return;
    }
    dot.className = "status-dot bad";
    label.textContent = name + ": " + (statusProblems(status) || "не готов");
  }

  // One request/response query to the hub; callback(response) or callback(null) after time-out.
  var pending = null;
  function hubRequest(url, callback, timeout_ms) {
    if (!has("hub_client") || !hub_client.IsUsed()) {
      callback(null);
      return;
    }
    if (pending) {
      window.clearTimeout(pending.timer);
      pending.callback(null);
    }
    pending = {
      callback: callback,
      timer: window.setTimeout(function () {
        var waiting = pending;
        pending = null;
        if (waiting) waiting.callback(null);
      }, timeout_ms || 10000)
    };
    if (hub_client.RRRequest({ url: url }) === false) {
      window.clearTimeout(pending.timer);
      pending = null;
      callback(null);
    }
  }
  if (has("hub_client")) {
    hub_client.OnRRResponse.connect(function (response) {
      // Answers of the default channel carry no query id: one query is outstanding at a time.
      if (!pending || !response || response.uid) return;
      var waiting = pending;
      pending = null;
      window.clearTimeout(waiting.timer);
      waiting.callback(response);
    });
  }

  return {
    has: has,
    byId: byId,
    money: money,
    escapeHtml: escapeHtml,
    utf8: utf8,
    showMessage: showMessage,
    hideMessage: hideMessage,
    param: param,
    idProcessor: idProcessor,
    cardReader: cardReader,
    onIdentifier: onIdentifier,
    showPrinterStatus: showPrinterStatus,
    errorText: errorText,
    statusProblems: statusProblems,
    salesPrinterOptions: salesPrinterOptions,
    hubRequest: hubRequest
  };
})();
