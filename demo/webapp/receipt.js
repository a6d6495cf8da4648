/* Where the sale page's receipt goes (ES5 for QtWebKit): a fiscal receipt on the fiscal register
   when the workstation has one, otherwise a plain receipt on the receipt printer. */
var OstrelReceipt = (function () {
  "use strict";

  // The text controller.PrinterStatus gives when no printer of the asked kind is configured.
  var NOT_CONFIGURED = "Не сконфигурирован";

  function configured(options) {
    if (typeof controller === "undefined" || !controller) return false;
    var status = controller.PrinterStatus(options);
    if (!status) return false;
    if (status.ready) return true;
    var errors = status.errors || [];
    for (var i = 0; i < errors.length; ++i) {
      if (errors[i] && errors[i].errstr === NOT_CONFIGURED) return false;
    }
    return true;  // there, though not ready: the job waits in its queue or in the rejected store
  }

  function hasFiscalRegister() {
    return configured({ fiscal_amount: 0 });
  }

  function hasPrinter() {
    return configured({});
  }

  // Prints a sale: sale = {amount (kopecks), mode ("cash" or "card"), cashier, lines [{name, price,
  // count}]}. Returns {ok, kind ("fiscal", "plain" or ""), message (why not, when not ok)}.
  function printSale(text, sale) {
    if (hasFiscalRegister()) {
      var fiscal = controller.Print(text, {
        fiscal_amount: sale.amount,
        fiscal_mode: sale.mode,
        cashier_name: sale.cashier,
        lines: sale.lines
      });
      return fiscal ? { ok: true, kind: "fiscal" } : { ok: false, kind: "fiscal", message: "фискальный регистратор не принял чек" };
    }
    if (hasPrinter()) {
      return controller.Print(text, {}) ? { ok: true, kind: "plain" } : { ok: false, kind: "plain", message: "принтер не принял чек" };
    }
    return { ok: false, kind: "", message: "принтер не найден" };
  }

  return {
    hasFiscalRegister: hasFiscalRegister,
    hasPrinter: hasPrinter,
    printSale: printSale
  };
})();
