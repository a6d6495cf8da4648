# Card dispenser: a simulated DDM with ten cards; every move and card write appears as text
# (run/ddm.txt). The page's identifier processor is the first one the workstation has, so the
# simulated Shift+digit reader is left out and the dispenser takes its place: the sale page shows
# "Выдать карту лояльности" (dispense, write the next serial, hand out), and a card inserted at the
# slot is read back with its serial. The simulated customer takes each card after 3 s and puts it
# back once 5 s later, so the read-back happens by itself.
# The card keys are this run's own, as every kiosk's should be (with the built-in ones the
# workstation warns): the simulator's blank cards and the driver get the same ones.
unset OSTREL_ID_PROCESSOR_FAKE
card_key=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
key_a=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
start_sim ddm ddm --cards 10 --take-after 3000 --reinsert-after 5000 --card-key "$card_key" --key-a "$key_a"
add_device "{\"device_id\": \"ddm\", \"uid\": \"ddm:0\", \"port_id\": \"$run/ports/ddm\", \"settings\": \"38400:none:8:1\", \"params\": {\"card_key\": \"$card_key\", \"key_a\": \"$key_a\"}}"
echo "cards:    simulated DDM dispenser at $run/ports/ddm (no Shift+digit reader); moves and card writes below and in $run/ddm.txt"
