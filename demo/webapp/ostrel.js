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
  // of the card reader and of the first identifier processor.
  function onIdentifier(handler) {
    var devices = [];
    var first = idProcessor();
    var reader = cardReader();
    if (reader) devices.push(reader);
    if (first && first !== reader) devices.push(first);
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

  // Sets the printer indicator from controller.PrinterStatus().
  function showPrinterStatus(dot, label) {
    if (!has("controller")) {
      dot.className = "status-dot";
      label.textContent = "Принтер: нет связи";
      return;
    }
    var status = controller.PrinterStatus();
    if (status.ready) {
      dot.className = "status-dot ok";
      label.textContent = "Принтер готов";
      return;
    }
    var texts = [];
    for (var i = 0; i < status.errors.length; ++i) texts.push(status.errors[i].errstr);
    dot.className = "status-dot bad";
    label.textContent = "Принтер: " + texts.join(", ");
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
    hubRequest: hubRequest
  };
})();
