module quenvar/bench/chain_peer

go 1.19
