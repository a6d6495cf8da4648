# Receipt printer: a simulated Custom VKP80II; each receipt appears as text (run/vkp80.txt).
start_sim vkp80 vkp80
add_device "{\"device_id\": \"vkp80\", \"uid\": \"vkp80:0\", \"port_id\": \"$run/ports/vkp80\", \"settings\": \"19200:none:8:1\", \"params\": {}}"
echo "printer:  simulated VKP80II at $run/ports/vkp80; receipts appear below and in $run/vkp80.txt"
