# Label printer: a simulated TSC; each label appears as its size and barcodes (run/tsc.txt). The
# sale page shows an "Этикетка" button per product when this printer is configured.
start_sim tsc tsc
add_device "{\"device_id\": \"tsc\", \"uid\": \"tsc:0\", \"port_id\": \"$run/ports/tsc\", \"settings\": \"9600:none:8:0\", \"params\": {\"size_w\": 58, \"size_h\": 40, \"offset_w\": 20, \"offset_h\": 25}}"
echo "labels:   simulated TSC at $run/ports/tsc; labels appear below and in $run/tsc.txt"
