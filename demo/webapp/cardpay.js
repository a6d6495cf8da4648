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
    return OstrelReceipt.problem();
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
    // While a purchase runs the cashier sees what the terminal says and how long it has waited,
    // so a bank that stays silent still shows progress; its last warning is the reason if it fails.
    var said = { text: "", kind: "", since: 0, warning: "" };
    var ticker = null;

    function showProgress() {
      var seconds = Math.floor((new Date().getTime() - said.since) / 1000);
      Ostrel.showMessage("Терминал: " + said.text + (seconds >= 3 ? " — ждём " + seconds + " с" : ""), said.kind);
    }

    function startProgress(text) {
      said = { text: text, kind: "", since: new Date().getTime(), warning: "" };
      showProgress();
      ticker = window.setInterval(showProgress, 1000);
    }

    function stopProgress() {
      if (ticker !== null) window.clearInterval(ticker);
      ticker = null;
    }

    device.Event.connect(function (event, data) {
      if (pending === null || !data || !data.text) return;
      if (event !== "status" && event !== "warning") return;
      said.text = String(data.text);
      said.kind = event === "warning" ? "bad" : "";
      said.since = new Date().getTime();
      if (event === "warning") said.warning = said.text;
      showProgress();
    });

    device.Result.connect(function (result) {
      if (pending === null) return;
      pending = null;
      stopProgress();
      if (result && !result.result && result.uncertain) {
        // The terminal may have charged the card before the line went: never charge it again
        // before the purchase is checked.
        sale.finish(false, "Оплата картой не подтверждена: связь с терминалом прервалась. Карту повторно не " +
          "списывайте: позовите администратора, он сверит операцию с банком.");
        return;
      }
      if (!result || !result.result) {
        var why = lastLine(result && result.cheque) || said.warning ||
          "терминал не ответил";
        sale.finish(false, "Оплата картой не прошла" + (why ? ": " + why : "") +
          ". Продажа не закрыта: повторите оплату или выберите другой способ.");
        return;
      }
      var paid = "Оплачено картой " + Ostrel.money(result.amount) + " ₽";
      Ostrel.showMessage(paid + ". Печать чека…");
      var handed = sale.print("card", result.cheque || "", function (outcome) {
        if (OstrelReceipt.printed(outcome)) {
          sale.finish(true, paid + ". Чек напечатан.");
          return;
        }
        sale.finish(true, "");
        Ostrel.showMessage(paid + ", но " + OstrelReceipt.notPrintedText(outcome), "bad");
      }, result.purchase_id);
      if (!handed.ok) {
        // The card is charged: the sale is closed, the receipt has to be registered by staff.
        sale.finish(true, "");
        Ostrel.showMessage(paid + ", но чек не напечатан: " + handed.message + ". Позовите администратора.", "bad");
      }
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
      startProgress("следуйте указаниям терминала…");
      if (!device.Purchase(amount)) {
        pending = null;
        stopProgress();
        sale.finish(false, "Терминал занят, попробуйте ещё раз");
      }
    };
    return true;
  }

  return { attach: attach, receiptProblem: receiptProblem };
})();
