// Labels on the sale page: when a TSC label printer is configured, every product of the catalog
// gets a "Этикетка" button that prints a label with the product's code as a Code 128 barcode.
// sale.html calls OstrelLabels.addAction(box, product) after adding each product's button.
var OstrelLabels = (function () {
  "use strict";

  var PRINTER = { device_id: "tsc" };
  var checked = false;
  var present = false;

  // The device map answers "Не сконфигурирован" for a printer id it does not have.
  function printerPresent() {
    if (checked) return present;
    checked = true;
    if (!Ostrel.has("controller")) return false;
    var status = controller.PrinterStatus(PRINTER);
    present = true;
    if (status && !status.ready && status.errors && status.errors.length) {
      for (var i = 0; i < status.errors.length; ++i)
        if (status.errors[i].errstr === "Не сконфигурирован") present = false;
    }
    return present;
  }

  // The catalog's "code" when the label can carry it (up to 10 printable ASCII characters),
  // else a stable 8-digit code made from the product's name.
  function codeOf(product) {
    if (typeof product.code === "string" && /^[\x21-\x7e]{1,10}$/.test(product.code)) return product.code;
    var hash = 5381;
    for (var i = 0; i < product.name.length; ++i) hash = (hash * 33 + product.name.charCodeAt(i)) % 100000000;
    return ("0000000" + hash).slice(-8);
  }

  function printLabel(product) {
    var code = codeOf(product);
    var status = controller.PrinterStatus(PRINTER);
    if (!status.ready) {
      var texts = [];
      for (var i = 0; i < status.errors.length; ++i) texts.push(status.errors[i].errstr);
      Ostrel.showMessage("Этикетка встанет в очередь: принтер этикеток " + texts.join(", "), "bad");
    }
    if (controller.Print("||bar128:" + code + "\n" + product.name, PRINTER)) {
      if (status.ready) Ostrel.showMessage("Этикетка «" + product.name + "» (" + code + ") отправлена на печать", "good");
    } else {
      Ostrel.showMessage("Этикетка не напечатана: принтер этикеток не найден", "bad");
    }
  }

  function addAction(box, product) {
    if (!printerPresent()) return;
    var button = document.createElement("button");
    button.className = "btn label-action";
    button.style.fontSize = "16px";
    button.style.opacity = "0.8";
    button.innerHTML = "Этикетка<span class='price'>" + Ostrel.escapeHtml(product.name) + "</span>";
    button.onclick = function () { printLabel(product); };
    box.appendChild(button);
  }

  return { addAction: addAction, codeOf: codeOf };
})();
