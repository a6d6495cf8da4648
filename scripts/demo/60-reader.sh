# Identifier reader: a simulated Tessel reader; the page reads cashier cards on the login page and
# customer cards on the sale page from it. Present a card while the demo runs with:
#   echo "card 0000000A" > run/reader.in      (any 8 hexadecimal digits)
# The page asks for it by its driver id, so it works beside the card dispenser.
rm -f "$run/reader.in" && mkfifo "$run/reader.in"
start_sim reader tesselreader --commands "$run/reader.in"
add_device "{\"device_id\": \"tesselreader\", \"uid\": \"tesselreader:0\", \"port_id\": \"$run/ports/reader\", \"settings\": \"115200:none:8:1\", \"params\": {}}"
echo "reader:   simulated Tessel reader at $run/ports/reader; present a card: echo \"card 0000000A\" > $run/reader.in"
