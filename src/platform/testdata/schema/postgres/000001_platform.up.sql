-- The platform layers' own test tables: times, a unique pair for upserts, plain names.
CREATE TABLE events (
  id BIGSERIAL,
  sn VARCHAR(64) NOT NULL DEFAULT '',
  used_at TIMESTAMPTZ(3) NULL,
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  PRIMARY KEY (id)
);

CREATE TABLE items (
  id BIGSERIAL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(64) NOT NULL DEFAULT '',
  position VARCHAR(255) NOT NULL DEFAULT '',
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  CONSTRAINT uk_items_device_id_ip UNIQUE (device_id, ip)
);

CREATE TABLE names (
  id BIGSERIAL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
);
