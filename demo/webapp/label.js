// Labels on the sale page, when a TSC label printer is configured: one "Печать этикеток" switch
// above the catalog; while it is on, tapping a product prints its label (its name, its price and
// its code as a Code 128 barcode) instead of adding it to the receipt.
// sale.html calls OstrelLabels.attach(box, products) once, asks active() on a product tap and then
// calls print(product).
var OstrelLabels = (function () {
  "use strict";

  var PRINTER = { device_id: "tsc" };
  var on = false;
  var toggle = null;
  var catalog = null;

  // The device map answers "Не сконфигурирован" for a printer id it does not have.
  function printerPresent() {
    if (!Ostrel.has("controller")) return false;
    var status = controller.PrinterStatus(PRINTER);
    if (status && !status.ready && status.errors && status.errors.length) {
      for (var i = 0; i < status.errors.length; ++i)
        if (status.errors[i].errstr === "Не сконфигурирован") return false;
    }
    return true;
  }

  // The catalog's "code" when the label can carry it (up to 10 printable ASCII characters),
  // else a stable 8-digit code made from the product's name.
  function codeOf(product) {
    if (typeof product.code === "string" && /^[\x21-\x7e]{1,10}$/.test(product.code)) return product.code;
    var hash = 5381;
    for (var i = 0; i < product.name.length; ++i) hash = (hash * 33 + product.name.charCodeAt(i)) % 100000000;
    return ("0000000" + hash).slice(-8);
  }

  // The label's text: the barcode line, then the name and the price.
  function labelText(product) {
    return "||bar128:" + codeOf(product) + "\n" + product.name + "\n" + Ostrel.money(product.price) + " руб.";
  }

  function setActive(value) {
    on = !!value;
    if (toggle) {
      toggle.className = "btn" + (on ? " good" : "");
      toggle.textContent = on ? "Этикетки: выберите товар" : "Печать этикеток";
    }
    if (catalog) catalog.className = catalog.className.replace(/ ?labels/g, "") + (on ? " labels" : "");
  }

  function print(product) {
    var status = controller.PrinterStatus(PRINTER);
    var queued = !status.ready;
    if (!controller.Print(labelText(product), PRINTER)) {
      Ostrel.showMessage("Этикетка не напечатана: принтер этикеток не найден", "bad");
      return false;
    }
    if (queued)
      Ostrel.showMessage("Этикетка «" + product.name + "» встанет в очередь: принтер этикеток " +
        (Ostrel.statusProblems(status) || "не готов"), "bad");
    else
      Ostrel.showMessage("Этикетка «" + product.name + "», " + Ostrel.money(product.price) + " ₽, код " +
        codeOf(product) + " отправлена на печать", "good");
    return true;
  }

  function attach(box, products) {
    if (!box || !printerPresent()) return false;
    toggle = document.createElement("button");
    toggle.style.minHeight = "52px";
    toggle.style.lineHeight = "52px";
    toggle.style.fontSize = "18px";
    box.appendChild(toggle);
    catalog = products ? products.parentNode : null;
    toggle.onclick = function () {
      setActive(!on);
      if (on) Ostrel.showMessage("Печать этикеток: нажмите товар, чтобы напечатать его этикетку. " +
        "Нажмите «Этикетки» ещё раз, чтобы вернуться к продаже.");
      else Ostrel.hideMessage();
    };
    setActive(false);
    return true;
  }

  return {
    attach: attach,
    active: function () { return on; },
    print: print,
    codeOf: codeOf,
    labelText: labelText
  };
})();
