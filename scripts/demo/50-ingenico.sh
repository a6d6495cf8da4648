# Bank card terminal: a simulated Ingenico with its own bank host on 127.0.0.1, on a port the system
# gives (OSTREL_DEMO_BANK_PORT sets one), so the demo never collides with anything else listening;
# the dialogue appears below and in run/ingenico.txt. The terminal may connect only to that bank
# ("allowed_hosts"). The bank approves every card until told otherwise while the demo runs:
#   echo "bank decline" > run/ingenico.in   (approve | decline | silent; it keeps that answer)
rm -f "$run/ingenico.in" "$run/ingenico.txt" && mkfifo "$run/ingenico.in"
start_sim ingenico ingenico --bank-port "${OSTREL_DEMO_BANK_PORT:-0}" --commands "$run/ingenico.in"
# The simulator says where its bank listens: "bank host on 127.0.0.1:N, ...".
bank_port=
for _ in $(seq 50); do
  bank_port=$(sed -n 's/^bank host on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$run/ingenico.txt" 2>/dev/null | head -n 1)
  [ -n "$bank_port" ] && break
  sleep 0.1
done
[ -n "$bank_port" ] || { echo "the terminal simulator did not say its bank port; see $run/ingenico.log"; exit 1; }
add_device "{\"device_id\": \"ingenico\", \"uid\": \"ingenico:0\", \"port_id\": \"$run/ports/ingenico\", \"settings\": \"115200:none:8:1\", \"params\": {\"allowed_hosts\": \"127.0.0.1:$bank_port\"}}"
echo "terminal: simulated Ingenico at $run/ports/ingenico, bank on 127.0.0.1:$bank_port; echo \"bank decline\" > $run/ingenico.in"
