/* Where the sale page's receipt goes (ES5 for QtWebKit): a fiscal receipt on the fiscal register
   when the workstation has one, otherwise a plain receipt on the receipt printer. controller.Print
   only hands the receipt over; the workstation tells later how it ended (PrintOutcome), and only
   then does the page say "Чек напечатан". */
var OstrelReceipt = (function () {
  "use strict";

  // The text controller.PrinterStatus gives when no printer of the asked kind is configured.
  var NOT_CONFIGURED = "Не сконфигурирован";
  // How long the page waits for a receipt's outcome before it tells the cashier to check.
  var OUTCOME_WAIT_MS = 120000;

  function configured(options) {
    if (typeof controller === "undefined" || !controller) return false;
    var status = controller.PrinterStatus(options);
    if (!status) return false;
    if (status.ready) return true;
    var errors = status.errors || [];
    for (var i = 0; i < errors.length; ++i) {
      if (errors[i] && errors[i].errstr === NOT_CONFIGURED) return false;
    }
    return true;  // there, though not ready
  }

  function hasFiscalRegister() {
    return configured({ fiscal_amount: 0 });
  }

  function hasPrinter() {
    return configured({});
  }

  // Why no receipt could be printed now ("" when one can): asked before money is taken.
  function problem() {
    if (typeof controller === "undefined" || !controller) return "нет связи с принтером";
    var fiscal = hasFiscalRegister();
    if (!fiscal && !hasPrinter()) return "принтер не найден";
    var status = controller.PrinterStatus(fiscal ? { fiscal_amount: 0 } : {});
    if (status && status.ready) return "";
    var why = Ostrel.statusProblems(status);
    return (fiscal ? "касса не готова" : "принтер не готов") + (why ? " (" + why + ")" : "");
  }

  // Receipts handed over and not yet ended: job_id -> callback.
  var waiting = {};
  var listening = false;
  var next_job = 1;

  function listen() {
    if (listening) return true;
    if (!controller.PrintOutcome || !controller.PrintOutcome.connect) return false;
    controller.PrintOutcome.connect(function (outcome) {
      var entry = outcome && waiting[outcome.job_id];
      if (!entry) return;
      delete waiting[outcome.job_id];
      window.clearTimeout(entry.timer);
      entry.done(outcome);
    });
    listening = true;
    return true;
  }

  // Hands the receipt over; done({outcome, message}) once it ended. outcome: "registered" or
  // "printed" (the customer has the receipt), "kept" (kept for reprinting, not registered),
  // "failed", or "unknown" (no word from the workstation in time). False when not handed over.
  function hand(text, options, done) {
    var job_id = "sale-" + new Date().getTime() + "-" + next_job++;
    var tracked = listen();
    if (tracked) {
      options.job_id = job_id;
      waiting[job_id] = {
        done: done,
        timer: window.setTimeout(function () {
          delete waiting[job_id];
          done({ outcome: "unknown", message: "Касса не сообщила, напечатан ли чек" });
        }, OUTCOME_WAIT_MS)
      };
    }
    if (!controller.Print(text, options)) {
      if (tracked) {
        window.clearTimeout(waiting[job_id].timer);
        delete waiting[job_id];
      }
      return false;
    }
    if (!tracked) done({ outcome: "unknown", message: "Чек отправлен на печать" });
    return true;
  }

  // Prints a sale: sale = {amount (kopecks), mode ("cash" or "card"), cashier, lines [{name, price,
  // count}]}. Returns {ok, kind ("fiscal", "plain" or ""), message (why not, when not ok)}; when ok,
  // done(outcome) follows (see hand).
  function printSale(text, sale, done) {
    if (hasFiscalRegister()) {
      var options = {
        fiscal_amount: sale.amount,
        fiscal_mode: sale.mode,
        cashier_name: sale.cashier,
        lines: sale.lines
      };
      // The card purchase this receipt is paid with: the workstation marks it settled.
      if (sale.card_purchase) options.card_purchase = sale.card_purchase;
      var fiscal = hand(text, options, done);
      return fiscal ? { ok: true, kind: "fiscal" } : { ok: false, kind: "fiscal", message: "касса не приняла чек" };
    }
    if (hasPrinter()) {
      return hand(text, {}, done) ? { ok: true, kind: "plain" } : { ok: false, kind: "plain", message: "принтер не принял чек" };
    }
    return { ok: false, kind: "", message: "принтер не найден" };
  }

  // Whether the customer has the receipt in hand.
  function printed(outcome) {
    return !!outcome && (outcome.outcome === "registered" || outcome.outcome === "printed");
  }

  // What the cashier is told when a paid sale's receipt did not come out.
  function notPrintedText(outcome) {
    if (outcome && outcome.outcome === "kept")
      return "чек не напечатан и сохранён для повторной печати. Не выдавайте товар без чека: позовите администратора.";
    return "чек не напечатан (" + ((outcome && outcome.message) || "нет ответа кассы") +
      "). Не выдавайте товар без чека: позовите администратора.";
  }

  return {
    hasFiscalRegister: hasFiscalRegister,
    hasPrinter: hasPrinter,
    problem: problem,
    printSale: printSale,
    printed: printed,
    notPrintedText: notPrintedText
  };
})();
