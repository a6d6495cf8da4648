// Loyalty cards on the sale page, when the workstation's identifier processor is the card
// dispenser: "Выдать карту лояльности" takes a card from the stack, writes the next serial into
// it and hands it out; a card inserted at the dispenser's slot is read back with its serial and
// offered to the sale ("Применить карту"), never made its customer without the cashier's tap.
// sale.html loads this file, keeps an element with the id "loyalty" for the buttons and says
// through onApply what applying a card does.
var OstrelLoyalty = (function () {
  "use strict";

  var device = null;
  var connected = false;
  var pending = null;  // the issue waiting for its "dispense" event: {serial, done}
  var watchers = [];

  // The dispenser, or null when the identifier processor is something else (or absent).
  function dispenser() {
    if (device) return device;
    var d = Ostrel.idProcessor();
    if (!d || typeof d.Dispense !== "function") return null;
    var state = d.GetState();
    if (!state || state.id !== "ddm") return null;
    device = d;
    return device;
  }

  function connect() {
    if (connected) return;
    connected = true;
    device.Event.connect(function (event, data) {
      data = data || {};
      if (event === "dispense") onDispense(data);
      else if (event === "idread") onRead(data);
    });
  }

  function onDispense(data) {
    var issue = pending;
    if (!issue) return;
    pending = null;
    if (!data.result) {
      issue.done(null);
      return;
    }
    // The card waits at the encoder: write the serial and present it, or keep it if refused.
    if (device.Return({ emit_serial: issue.serial }) !== true) {
      device.Capture({});
      issue.done(null);
      return;
    }
    issue.done({ id: String(data.id), serial: issue.serial });
  }

  function onRead(data) {
    if (!data.id || pending) return;
    var serial = typeof data.serial === "number" ? data.serial : null;
    for (var i = 0; i < watchers.length; ++i) watchers[i](String(data.id), serial);
  }

  // Issues a card carrying the serial (a whole number 1..4294967295); done({id, serial}) once it
  // is handed out, done(null) when the dispenser could not. False when nothing was started.
  function issue(serial, done) {
    if (!dispenser() || pending) return false;
    connect();
    pending = { serial: serial, done: done };
    if (device.Dispense({}) !== true) {
      pending = null;
      return false;
    }
    return true;
  }

  // Calls handler(id, serial) for every card read at the slot (serial null for a card that is not
  // ours); the card is handed back at once.
  function watch(handler) {
    if (!dispenser()) return false;
    connect();
    watchers.push(handler);
    return device.StartRead({}) === true;
  }

  // A new serial for each card issued at this workstation (the demo has no card register).
  function nextSerial() {
    return 100000 + Math.floor(new Date().getTime() / 1000) % 900000;
  }

  function attach(box) {
    if (!box || !dispenser()) return false;
    var button = document.createElement("button");
    button.className = "btn primary wide";
    button.textContent = "Выдать карту лояльности";
    box.appendChild(button);
    var apply = document.createElement("button");
    apply.className = "btn wide";
    apply.style.display = "none";
    box.appendChild(apply);
    var offered = null;  // the card read at the slot that the cashier may apply: {id, serial}
    function offer(card) {
      offered = card;
      apply.style.display = card ? "block" : "none";
      if (card) apply.textContent = "Применить карту № " + card.serial;
    }
    apply.onclick = function () {
      var card = offered;
      offer(null);
      if (card && applyHandler) applyHandler(card.id, card.serial);
    };
    var issued = null;
    button.onclick = function () {
      var serial = nextSerial();
      button.disabled = true;
      Ostrel.showMessage("Карта выдаётся…", "");
      var started = issue(serial, function (card) {
        button.disabled = false;
        if (!card) {
          Ostrel.showMessage("Карту выдать не удалось", "bad");
          return;
        }
        issued = card;
        Ostrel.showMessage("Карта " + card.id + " с номером " + card.serial + " выдана: заберите её из слота", "good");
      });
      if (!started) {
        button.disabled = false;
        Ostrel.showMessage("Диспенсер карт не готов", "bad");
      }
    };
    watch(function (id, serial) {
      if (serial === null) {
        Ostrel.showMessage("Карта " + id + ": не карта лояльности", "bad");
        return;
      }
      var same = issued && issued.id === id && issued.serial === serial;
      Ostrel.showMessage("Карта лояльности № " + serial + (same ? " (только что выдана)" : "") +
        " в слоте. Чтобы начислить по ней, нажмите «Применить карту».", "");
      offer({ id: id, serial: serial });
    });
    return true;
  }

  var applyHandler = null;
  // handler(id, serial): the cashier applied a loyalty card read at the slot to the sale.
  function onApply(handler) {
    applyHandler = handler;
  }

  window.addEventListener("load", function () {
    attach(document.getElementById("loyalty"));
  });

  return { dispenser: dispenser, issue: issue, watch: watch, attach: attach, onApply: onApply };
})();
