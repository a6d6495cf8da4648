# Fiscal register: a simulated Payonline register; each fiscal receipt, slip and shift report appears
# as text (run/payonline.txt). The sale page's cash and card payments end in a fiscal receipt here.
start_sim payonline payonline
add_device "{\"device_id\": \"payonline\", \"uid\": \"payonline:0\", \"port_id\": \"$run/ports/payonline\", \"settings\": \"115200:none:8:1\", \"params\": {\"taxmode\": 0, \"password\": 9371}}"
echo "fiscal:   simulated Payonline register at $run/ports/payonline; receipts appear below and in $run/payonline.txt"
