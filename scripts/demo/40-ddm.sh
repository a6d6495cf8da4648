# Card dispenser: a simulated DDM with ten cards; every move and card write appears as text
# (run/ddm.txt). The page's identifier processor is the first one the workstation has, so the
# simulated Shift+digit reader is left out and the dispenser takes its place: the sale page shows
# "Выдать карту лояльности" (dispense, write the next serial, hand out), and a card inserted at the
# slot is read back with its serial. The simulated customer takes each card after 3 s and puts it
# back once 5 s later, so the read-back happens by itself.
unset OSTREL_ID_PROCESSOR_FAKE
start_sim ddm ddm --cards 10 --take-after 3000 --reinsert-after 5000
add_device "{\"device_id\": \"ddm\", \"uid\": \"ddm:0\", \"port_id\": \"$run/ports/ddm\", \"settings\": \"38400:none:8:1\", \"params\": {}}"
echo "cards:    simulated DDM dispenser at $run/ports/ddm (no Shift+digit reader); moves and card writes below and in $run/ddm.txt"
