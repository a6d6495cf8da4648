# Fiscal register: a simulated Payonline register; each fiscal receipt, slip and shift report appears
# as text (run/payonline.txt). The sale page's cash and card payments end in a fiscal receipt here.
# Make the register misbehave while the demo runs, e.g. refuse the next close for want of paper
# (the sale is kept for reprint, and the cashier is told so):
#   echo "fail 85 6B" > run/payonline.in        (or "cover open" / "cover closed")
rm -f "$run/payonline.in" && mkfifo "$run/payonline.in"
start_sim payonline payonline --commands "$run/payonline.in"
add_device "{\"device_id\": \"payonline\", \"uid\": \"payonline:0\", \"port_id\": \"$run/ports/payonline\", \"settings\": \"115200:none:8:1\", \"params\": {\"taxmode\": 0, \"password\": 9371}}"
echo "fiscal:   simulated Payonline register at $run/ports/payonline; receipts appear below and in $run/payonline.txt; echo \"fail 85 6B\" > $run/payonline.in refuses the next close"
