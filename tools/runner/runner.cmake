# runner targets
