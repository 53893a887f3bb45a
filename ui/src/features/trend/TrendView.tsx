export interface TrendRow {
  name: string;
  value: number | string;
}

// The trend chart is still to come; with no series the view shows its hint.
export function TrendView(_props: { rows: TrendRow[] }) {
  return (
    <div className="trend-empty" role="status">
      Click "Add" on a point row to add it to the trend
    </div>
  );
}
