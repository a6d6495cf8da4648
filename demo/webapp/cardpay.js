/* Card payment on the sale page (ES5 for QtWebKit): a purchase on the bank card terminal
   ("bankcard_processor") with the terminal's messages shown while it runs; on approval the sale
   ends in a receipt paid by card that carries the terminal's cheque, a refusal leaves the sale
   open. A card is never charged while no receipt could be printed: the printer the receipt goes
   to (the fiscal register when there is one) is asked first.
   sale.html calls OstrelCard.attach(button, sale) once; see attach for what sale provides. */
var OstrelCard = (function () {
  "use strict";

  function terminal() {
    return Ostrel.has("bankcard_processor") ? bankcard_processor : null;
  }

  // Why no receipt could be printed now; "" when one can.
  function receiptProblem() {
    if (!Ostrel.has("controller")) return "нет связи с принтером";
    var fiscal = typeof OstrelReceipt !== "undefined" && OstrelReceipt.hasFiscalRegister();
    var status = controller.PrinterStatus(fiscal ? { fiscal_amount: 0 } : {});
    if (status && status.ready) return "";
    var texts = [];
    var errors = (status && status.errors) || [];
    for (var i = 0; i < errors.length; ++i) {
      if (errors[i] && errors[i].errstr) texts.push(errors[i].errstr);
    }
    return (fiscal ? "фискальный регистратор не готов" : "принтер не готов") +
      (texts.length ? " (" + texts.join(", ") + ")" : "");
  }

  // The terminal's cheque ends with its verdict; for a refusal that line says why.
  function lastLine(cheque) {
    var lines = String(cheque || "").split("\n");
    for (var i = lines.length - 1; i >= 0; --i) {
      var line = lines[i].replace(/^\s+|\s+$/g, "");
      if (line) return line;
    }
    return "";
  }

  // sale: { total(): kopecks, canPay(): bool, begin(): locks the sale,
  //         print(kind, cheque): {ok, message}, finish(closed, text): unlocks, clears when closed }
  function attach(button, sale) {
    var device = terminal();
    if (!device || !button) return false;
    button.style.display = "block";
    var pending = null;  // the amount of the purchase waiting for the terminal's Result

    device.Event.connect(function (event, data) {
      if (pending === null || !data || !data.text) return;
      if (event === "status") Ostrel.showMessage("Терминал: " + data.text);
      else if (event === "warning") Ostrel.showMessage("Терминал: " + data.text, "bad");
    });

    device.Result.connect(function (result) {
      if (pending === null) return;
      pending = null;
      if (!result || !result.result) {
        var why = lastLine(result && result.cheque);
        sale.finish(false, "Оплата картой не прошла" + (why ? ": " + why : "") +
          ". Продажа не закрыта: повторите оплату или выберите другой способ.");
        return;
      }
      var printed = sale.print("card", result.cheque || "");
      if (!printed.ok) {
        // The card is charged: the sale is closed, the receipt has to be reprinted by staff.
        sale.finish(true, "");
        Ostrel.showMessage("Оплачено картой " + Ostrel.money(result.amount) + " ₽, но чек не напечатан: " +
          printed.message + ". Позовите администратора.", "bad");
        return;
      }
      sale.finish(true, "Оплачено картой " + Ostrel.money(result.amount) + " ₽. Чек напечатан.");
    });

    button.onclick = function () {
      if (pending !== null || !sale.canPay()) return;
      var problem = receiptProblem();
      if (problem) {
        Ostrel.showMessage("Оплата картой невозможна: " + problem + ". Карта не списана.", "bad");
        return;
      }
      var state = device.GetState();
      if (state && state.ready === false) {
        Ostrel.showMessage("Оплата картой невозможна: терминал не готов", "bad");
        return;
      }
      var amount = sale.total();
      pending = amount;
      sale.begin();
      Ostrel.showMessage("Следуйте указаниям терминала…");
      if (!device.Purchase(amount)) {
        pending = null;
        sale.finish(false, "Терминал занят, попробуйте ещё раз");
      }
    };
    return true;
  }

  return { attach: attach, receiptProblem: receiptProblem };
})();
