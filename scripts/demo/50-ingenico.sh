# Bank card terminal: a simulated Ingenico with its own bank host on 127.0.0.1 (port
# OSTREL_DEMO_BANK_PORT, default 5601); the dialogue appears below and in run/ingenico.txt. The
# terminal may connect only to that bank ("allowed_hosts"). Change the bank's answer while the demo
# runs with: echo "bank decline" > run/ingenico.in   (approve | decline | silent)
bank_port=${OSTREL_DEMO_BANK_PORT:-5601}
rm -f "$run/ingenico.in" && mkfifo "$run/ingenico.in"
start_sim ingenico ingenico --bank-port "$bank_port" --commands "$run/ingenico.in"
add_device "{\"device_id\": \"ingenico\", \"uid\": \"ingenico:0\", \"port_id\": \"$run/ports/ingenico\", \"settings\": \"115200:none:8:1\", \"params\": {\"allowed_hosts\": \"127.0.0.1:$bank_port\"}}"
echo "terminal: simulated Ingenico at $run/ports/ingenico, bank on 127.0.0.1:$bank_port; echo \"bank decline\" > $run/ingenico.in"
