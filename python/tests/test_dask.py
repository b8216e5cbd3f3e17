import numpy as np
import pandas as pd
import pytest

import brindlewick
import brindlewick.dask

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")


@pytest.fixture(scope="module")
def client():
    # Worker processes, as on a cluster: each opens its own handles.
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def test_a_table_on_worker_processes_gives_the_local_answers(client, grid_path):
    rng = np.random.default_rng(3)
    n = 1_000_000
    df = pd.DataFrame({"lat": rng.uniform(-91, 91, n), "lon": rng.uniform(-180, 540, n),
                       "id": np.arange(n)})
    ddf = dd.from_pandas(df, npartitions=16)
    out = brindlewick.dask.sample(grid_path, ddf, method="bilinear", status=True).compute()
    local = brindlewick.sample_table(grid_path, df, method="bilinear", status=True)
    assert list(out.columns) == ["lat", "lon", "id", "sst", "sst_status"]
    assert out.sst.to_numpy().tobytes() == local.sst.to_numpy().tobytes()
    assert (out.sst_status.to_numpy() == local.sst_status.to_numpy()).all()
    # The cluster had its four worker processes.
    assert len(client.scheduler_info()["workers"]) == 4


def test_arrays_in_chunks_give_the_local_answers(client, grid_path):
    import dask.array as da

    rng = np.random.default_rng(4)
    lat, lon = rng.uniform(-90, 90, (400, 250)), rng.uniform(-180, 180, (400, 250))
    got = brindlewick.dask.sample_array(grid_path, da.from_array(lat, chunks=(100, 125)),
                                        da.from_array(lon, chunks=(50, 250))).compute()
    assert got.tobytes() == brindlewick.Grid(grid_path).sample(lat, lon).tobytes()
