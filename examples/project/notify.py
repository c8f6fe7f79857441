# Python models run on the service's runners; keldra-local reports this one as skipped.
def model(big_spenders):
    return big_spenders
